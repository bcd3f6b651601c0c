// For .NET under Debian 12's Wine 8 only: drops the dead frames that Wine 8 leaves on the thread's
// exception list (NT_TIB::ExceptionList) once .NET has resumed after a catch.
//
// On x64, Windows calls no handler of that list: Wine 8's dispatcher does, and keeps frames of its
// own there. .NET ends a dispatch by restoring the context of its catch, past the frame that Wine
// pushed for the handler's call, which is never taken off; .NET's runtime also leaves frames of its
// own there. The next exception on that thread runs into them and ends in a stack overflow or spins
// (seen with .NET 8.0.4: the second exception on any thread; Debian 13's Wine 10 does not). A
// vectored handler runs first in every dispatch: for a managed throw, it puts the list back to the
// one frame the thread started with (noted at the thread's first exception, when the list is still
// whole); for any other exception, it keeps only Wine's own frames above the stack pointer, which
// Wine's code may still need to catch its own exceptions (OutputDebugString's, say). Loaded by the
// test app only (a DLL, so nothing of the package needs it).
#include <windows.h>

namespace {

NT_TIB* thread_tib() {
    // The TEB's own address, at gs:0x30 (NtCurrentTeb's read, which GCC 12 wrongly calls out of bounds).
    NT_TIB* tib;
    asm("movq %%gs:0x30, %0" : "=r"(tib));
    return tib;
}

// The code of every exception that managed code throws.
constexpr DWORD managed_exception = 0xE0434352;

DWORD outermost_slot = TLS_OUT_OF_INDEXES;
ULONG_PTR ntdll_begin = 0, ntdll_end = 0;

bool in_ntdll(const void* code) {
    const auto at = reinterpret_cast<ULONG_PTR>(code);
    return at >= ntdll_begin && at < ntdll_end;
}

LONG CALLBACK drop_dead_frames(EXCEPTION_POINTERS* info) {
    NT_TIB* tib = thread_tib();
    auto* const end = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(-1);
    auto* outermost = static_cast<EXCEPTION_REGISTRATION_RECORD*>(TlsGetValue(outermost_slot));
    if (!outermost) {
        // The first exception of this thread: its list is still whole, and its last frame, pushed
        // when the thread started, is the only one that is the thread's own.
        outermost = tib->ExceptionList;
        if (!outermost || outermost == end) return EXCEPTION_CONTINUE_SEARCH;
        while (outermost->Next && outermost->Next != end) outermost = outermost->Next;
        TlsSetValue(outermost_slot, outermost);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (info->ExceptionRecord->ExceptionCode == managed_exception) {
        // A managed throw is never inside a catch of Wine's own: nothing but the thread's frame is alive.
        tib->ExceptionList = outermost;
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Any other exception (Wine's own, which Wine's code may catch with a frame of its own on the
    // list; the runtime's internal ones): only Wine's frames, above the stack pointer, in order,
    // within the stack. A frame of any other code is one that Windows would never call.
    const auto sp = static_cast<ULONG_PTR>(info->ContextRecord->Rsp);
    const auto base = reinterpret_cast<ULONG_PTR>(tib->StackBase);
    EXCEPTION_REGISTRATION_RECORD** link = &tib->ExceptionList;
    ULONG_PTR last = sp;
    while (*link != outermost) {
        auto* frame = *link;
        const auto at = reinterpret_cast<ULONG_PTR>(frame);
        if (frame == end || !frame || at < last || at >= base || at % 8) {
            *link = outermost;  // not a list any more: the rest is dead
            break;
        }
        if (in_ntdll(reinterpret_cast<void*>(frame->Handler))) {
            last = at;
            link = &frame->Next;
        } else {
            *link = frame->Next;
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

extern "C" __declspec(dllexport) int dnh_drop_dead_frames_on_exceptions() {
    outermost_slot = TlsAlloc();
    auto* ntdll = reinterpret_cast<const BYTE*>(GetModuleHandleW(L"ntdll.dll"));
    if (!ntdll) return 0;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(ntdll);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(ntdll + dos->e_lfanew);
    ntdll_begin = reinterpret_cast<ULONG_PTR>(ntdll);
    ntdll_end = ntdll_begin + nt->OptionalHeader.SizeOfImage;
    return outermost_slot != TLS_OUT_OF_INDEXES && AddVectoredExceptionHandler(1, drop_dead_frames) != nullptr;
}
