// Worker threads on CreateThread; joining waits on the thread's handle and closes it.
#include <windows.h>

#include "thread_native.h"

namespace brenvik::platform::native {

unsigned long __stdcall Thread::Trampoline(void* self) {
    auto* thread = static_cast<Thread*>(self);
    thread->routine_(thread->argument_);
    return 0;
}

bool Thread::Start(Routine routine, void* argument) {
    routine_ = routine;
    argument_ = argument;
    handle_ = CreateThread(nullptr, 0, &Trampoline, this, 0, nullptr);
    return handle_ != nullptr;
}

void Thread::Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
}

}  // namespace brenvik::platform::native
