// platform.hpp: what both programs build on top of the operating system: the procedure
// table, the handle owner, standard output and the abnormal end.
//
// Everything here is written against `Sys`, the handful of raw system primitives that the two
// concepts below list. win32.hpp supplies them for real; the tests supply a fake that records
// every call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "utf.hpp"

namespace platform {

// Values the system primitives speak in, where the platform's own headers cannot be used.
constexpr uint32_t LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t STD_OUTPUT_HANDLE = uint32_t(-11);
constexpr uint32_t STD_ERROR_HANDLE = uint32_t(-12);
constexpr int abnormal_exit_status = 2;

// std::same_as without <concepts>: the ARM64 build is freestanding and has no C++ library headers.
template <class A, class B>
struct is_same_type {
    static constexpr bool value = false;
};
template <class A>
struct is_same_type<A, A> {
    static constexpr bool value = true;
};
template <class A, class B>
concept same_as = is_same_type<A, B>::value && is_same_type<B, A>::value;

// The primitives both programs need, each one Windows call (or a plain fact) with its result
// passed on as the system gave it: errors are read through last_error().
template <class S>
concept System = requires(S& sys, const S& csys, void* handle, const char16_t* name, char16_t* buffer,
                          const char* procedure, const uint8_t* bytes, uint32_t n, uint32_t* written) {
    { csys.program_name() } -> same_as<const char16_t*>;             // opens every diagnostic
    { sys.load_library_ex(name, n) } -> same_as<void*>;              // LoadLibraryExW(name, 0, flags)
    { sys.load_library(name) } -> same_as<void*>;                    // LoadLibraryW(full path)
    { sys.system_directory(buffer, n) } -> same_as<uint32_t>;        // GetSystemDirectoryW
    { sys.find_procedure(handle, procedure) } -> same_as<void*>;     // GetProcAddress
    { sys.last_error() } -> same_as<uint32_t>;                       // GetLastError
    { sys.format_message(n, buffer, n) } -> same_as<uint32_t>;       // FormatMessageW, system text
    { sys.std_handle(n) } -> same_as<void*>;                         // GetStdHandle
    { sys.is_console(handle) } -> same_as<bool>;                     // GetConsoleMode succeeds
    { sys.write_file(handle, bytes, n, written) } -> same_as<bool>;  // WriteFile, synchronous
    sys.write_console(handle, name, n);                              // WriteConsoleW, outcome unread
    sys.exit_process(int(n));                                        // ExitProcess; never returns
};

// The key watcher's further primitives: its command line and its pause.
template <class S>
concept WatcherSystem = System<S> && requires(S& sys, void* timer, char16_t* buffer, uint32_t n, int64_t due) {
    { sys.command_line() } -> same_as<const char16_t*>;        // GetCommandLineW
    { sys.module_path(buffer, n) } -> same_as<uint32_t>;       // GetModuleFileNameW(null, ...)
    { sys.create_high_resolution_timer() } -> same_as<void*>;  // null where refused
    { sys.set_timer(timer, due) } -> same_as<bool>;            // SetWaitableTimer, due < 0 in 100 ns
    sys.wait(timer);                                           // WaitForSingleObject, no time-out
    sys.sleep(n);                                              // Sleep, whole milliseconds
    { sys.now() } -> same_as<int64_t>;                         // QueryPerformanceCounter
    { sys.ticks_per_second() } -> same_as<int64_t>;            // QueryPerformanceFrequency
};

// One row of a program's static procedure table.
struct Procedure {
    uint8_t library;  // index into the program's library names
    const char* name;
};

inline size_t length_of(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

inline size_t length_of(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// A stream of UTF-16 text for a diagnostic, bounded so that building it cannot fail.
class Text {
public:
    static constexpr size_t capacity = 1024;

    void put(const char16_t* s, size_t n) {
        for (size_t i = 0; i < n && len_ < capacity; ++i) units_[len_++] = s[i];
    }
    void put(const char16_t* s) { put(s, length_of(s)); }
    void put(const char* ascii) {
        for (size_t i = 0; ascii[i] && len_ < capacity; ++i) units_[len_++] = char16_t(uint8_t(ascii[i]));
    }
    void put_decimal(uint32_t v) {
        char digits[11];
        size_t n = 0;
        do digits[n++] = char('0' + v % 10);
        while (v /= 10);
        while (n && len_ < capacity) units_[len_++] = char16_t(digits[--n]);
    }
    // The system's message texts end in a line break (and sometimes a space).
    void trim_end() {
        while (len_ && (units_[len_ - 1] == u'\r' || units_[len_ - 1] == u'\n' || units_[len_ - 1] == u' ')) --len_;
    }
    void clear() { len_ = 0; }
    const char16_t* units() const { return units_; }
    size_t size() const { return len_; }

private:
    // Initialised, so that a static Text needs no start-up code (there is no C runtime to run it).
    char16_t units_[capacity] = {};
    size_t len_ = 0;
};

// One synchronous WriteFile of the whole text; a further call only for the rest when the
// system accepted less without an error. The outcome is otherwise never examined.
template <System Sys>
void write_bytes(Sys& sys, void* handle, const uint8_t* bytes, size_t n) {
    while (n) {
        uint32_t chunk = n > 0x80000000u ? 0x80000000u : uint32_t(n);
        uint32_t written = 0;
        if (!sys.write_file(handle, bytes, chunk, &written) || written == 0 || written > chunk) return;
        bytes += written;
        n -= written;
    }
}

// Writes one report in one request: the UTF-8 bytes, or on a console the same text in UTF-16.
template <System Sys>
void write_report(Sys& sys, void* handle, bool console, const uint8_t* bytes, size_t n, char16_t* scratch) {
    if (n == 0) return;
    if (console) {
        sys.write_console(handle, scratch, uint32_t(utf::utf8_to_utf16(bytes, n, scratch)));
        return;
    }
    write_bytes(sys, handle, bytes, n);
}

// Standard output, fetched and classified once, when the program starts.
template <System Sys>
class Output {
public:
    explicit Output(Sys& sys)
        : sys_(sys), handle_(sys.std_handle(STD_OUTPUT_HANDLE)), console_(sys.is_console(handle_)) {}

    // `scratch` must hold n UTF-16 units; it is used only on a console.
    void write(const uint8_t* bytes, size_t n, char16_t* scratch) {
        write_report(sys_, handle_, console_, bytes, n, scratch);
    }

private:
    Sys& sys_;
    void* handle_;
    bool console_;
};

// What an abnormal end still has to undo: an owner is on its table's list exactly while it
// holds something, so the list never points at an owner that is gone.
struct Undo {
    void (*run)(Undo* self);
    Undo* next = nullptr;
};

// The buffers of a diagnostic: static, as the programs' other large buffers are, so that the
// abnormal end needs no more than a few hundred bytes of stack.
struct DiagnosticBuffers {
    static constexpr uint32_t message_capacity = 512;
    Text text;
    char16_t message[message_capacity];
    uint8_t bytes[Text::capacity * utf::max_utf8_per_unit];
};
// Internal to each program's one unit, so that it lands in zero-filled memory, not in the image.
[[maybe_unused]] static constinit DiagnosticBuffers diagnostic_buffers{};

// The procedure table: each procedure resolved by name at its first call and kept; its library
// loaded, from the system directory only, at the first resolution from it.
template <System Sys, size_t LIBRARIES, size_t PROCEDURES>
class Procedures {
public:
    Procedures(Sys& sys, const char16_t* const (&libraries)[LIBRARIES], const Procedure (&procedures)[PROCEDURES])
        : sys_(sys), library_names_(libraries), table_(procedures) {}
    Procedures(const Procedures&) = delete;
    Procedures& operator=(const Procedures&) = delete;

    // The procedure at `index`, typed as F; ends the program when it cannot be had.
    template <class F>
    F get(size_t index) {
        void* p = resolve(index, true);
        return reinterpret_cast<F>(p);
    }

    // The same, but gives null instead of ending the program (for cleanup on the way out).
    template <class F>
    F try_get(size_t index) {
        return reinterpret_cast<F>(resolve(index, false));
    }

    // `undo` runs once on the abnormal end, after the diagnostic and before the exit, unless it
    // is taken off the list first. Newest first.
    void enlist(Undo& undo) {
        undo.next = undo_;
        undo_ = &undo;
    }
    void delist(Undo& undo) {
        for (Undo** at = &undo_; *at; at = &(*at)->next) {
            if (*at == &undo) {
                *at = undo.next;
                undo.next = nullptr;
                return;
            }
        }
    }

private:
    void* resolve(size_t index, bool fatal) {
        if (resolved_[index]) return resolved_[index];
        const Procedure& entry = table_[index];
        void*& library = libraries_[entry.library];
        if (!library) {
            library = load_system_library(library_names_[entry.library]);
            if (!library) {
                if (fatal) abnormal_end(nullptr, library_names_[entry.library], sys_.last_error());
                return nullptr;
            }
        }
        resolved_[index] = sys_.find_procedure(library, entry.name);
        if (!resolved_[index] && fatal) abnormal_end(entry.name, library_names_[entry.library], sys_.last_error());
        return resolved_[index];
    }

    // A bare name would be looked up in the program's and the current directory first.
    void* load_system_library(const char16_t* name) {
        void* library = sys_.load_library_ex(name, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library || sys_.last_error() != ERROR_INVALID_PARAMETER) return library;
        // Systems that predate the flag refuse it: name the library by its full path instead.
        char16_t path[320];
        uint32_t dir = sys_.system_directory(path, 260);
        size_t n = length_of(name);
        if (dir == 0 || dir >= 260 || dir + 1 + n >= sizeof path / sizeof path[0]) return nullptr;
        path[dir] = u'\\';
        for (size_t i = 0; i <= n; ++i) path[dir + 1 + i] = name[i];
        return sys_.load_library(path);
    }

    [[noreturn]] void abnormal_end(const char* procedure, const char16_t* library, uint32_t error) {
        DiagnosticBuffers& buffers = diagnostic_buffers;
        Text& text = buffers.text;
        text.clear();
        text.put(sys_.program_name());
        if (procedure) {
            text.put(": procedure ");
            text.put(procedure);
            text.put(" not found in ");
        } else {
            text.put(": cannot load ");
        }
        text.put(library);
        text.put(": ");
        const uint32_t capacity = DiagnosticBuffers::message_capacity;
        uint32_t n = sys_.format_message(error, buffers.message, capacity);
        if (n && n <= capacity) {
            text.put(buffers.message, n);
            text.trim_end();
            text.put(" (");
            text.put_decimal(error);
            text.put(")");
        } else {
            text.put("error ");
            text.put_decimal(error);
        }
        text.put("\n");
        void* err = sys_.std_handle(STD_ERROR_HANDLE);
        if (sys_.is_console(err)) {
            sys_.write_console(err, text.units(), uint32_t(text.size()));
        } else {
            write_bytes(sys_, err, buffers.bytes, utf::utf16_to_utf8(text.units(), text.size(), buffers.bytes));
        }
        while (Undo* undo = undo_) {
            undo_ = undo->next;
            undo->next = nullptr;
            undo->run(undo);
        }
        sys_.exit_process(abnormal_exit_status);
    }

    Sys& sys_;
    const char16_t* const* library_names_;
    const Procedure* table_;
    void* libraries_[LIBRARIES] = {};
    void* resolved_[PROCEDURES] = {};
    Undo* undo_ = nullptr;
};

// One owner for one handle, closed exactly once through the table's close procedure: when the
// owner lets go of it (reset, destruction, a move onto it), or on the abnormal end, whichever
// comes first. Move-only; any number of owners may be alive at once.
template <class Procs, size_t CLOSE>
class UniqueHandle : Undo {
public:
    using Close = int32_t (*)(void* handle);

    UniqueHandle(Procs& procs, void* handle) : Undo{&close_on_abnormal_end}, procs_(&procs), handle_(handle) {
        if (handle_) procs_->enlist(*this);
    }
    UniqueHandle(UniqueHandle&& other) : Undo{&close_on_abnormal_end}, procs_(other.procs_), handle_(other.release()) {
        if (handle_) procs_->enlist(*this);
    }
    UniqueHandle& operator=(UniqueHandle&& other) {
        if (this != &other) {
            reset();
            procs_ = other.procs_;
            handle_ = other.release();
            if (handle_) procs_->enlist(*this);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    void* get() const { return handle_; }
    // Off the list before the close is resolved: a missing close procedure ends the program
    // right there, and there is no second way to close.
    void reset() {
        if (void* handle = release()) procs_->template get<Close>(CLOSE)(handle);
    }
    // Hands the handle over: neither this owner nor the abnormal end closes it.
    void* release() {
        void* handle = handle_;
        if (handle) {
            handle_ = nullptr;
            procs_->delist(*this);
        }
        return handle;
    }

private:
    // The table is failing already: close only if the close procedure can be had quietly.
    static void close_on_abnormal_end(Undo* undo) {
        auto* self = static_cast<UniqueHandle*>(undo);
        void* handle = self->handle_;
        self->handle_ = nullptr;
        if (Close close = self->procs_->template try_get<Close>(CLOSE)) close(handle);
    }

    Procs* procs_;
    void* handle_;
};

}  // namespace platform
