// Win32 backend of the worker threads: CreateThread and a wait on the thread's handle.
#pragma once

namespace brenvik::platform::native {

using Routine = void (*)(void* argument);

class Thread {
public:
    bool Start(Routine routine, void* argument);
    void Join();
    bool Started() const { return handle_ != nullptr; }

private:
    static unsigned long __stdcall Trampoline(void* self);

    void* handle_ = nullptr;
    Routine routine_ = nullptr;
    void* argument_ = nullptr;
};

}  // namespace brenvik::platform::native
