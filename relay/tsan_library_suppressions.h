// Debian's cpp-httplib is a shared library built without ThreadSanitizer: TSan sees the memory
// its workers touch but not all of the ordering inside it, and reports races there that no
// instrumented code of ours takes part in. Calls from that library are left out of the reports;
// everything of ours stays checked (a race whose other side is inside it, such as its regex
// tables built on first use while a test's client threads read them, is left out too). Include this in
// exactly one file of each program.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}
#endif
