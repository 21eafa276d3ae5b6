// A thread the interpreter ends while it is inside the package waits instead.
//
// On 3.11 to 3.13 a thread that takes the interpreter lock after the
// interpreter has begun to end (a daemon thread when the main thread is done)
// is ended there by pthread_exit.  With glibc that exit unwinds the thread's
// stack as an exception nobody can stop: every destructor of the package's
// frames on the way would drop its Python references without the lock, on
// objects the ending interpreter is freeing, and a catch-all that does not
// rethrow aborts the process.  So, while a thread runs the package's code
// (`Inside`, made by every entry from the interpreter), a cleanup handler
// registered with glibc leaves the thread waiting where its exit began, before
// any frame unwinds, as newer interpreters leave such threads: the process
// then ends as the main thread ends it.
//
// glibc calls a handler registered by _pthread_cleanup_push when the unwinding
// leaves the frame that holds its buffer, comparing addresses within the
// thread's stack; a buffer that lies outside that stack is left by the first
// frame, so the handler runs before any cleanup of any frame.  The buffer is
// therefore on the heap, one per thread (and per module, each module keeping
// its own), registered when the thread first enters the module and withdrawn
// when the thread ends; an entry only counts how deep the thread is inside,
// and the handler leaves a thread that is outside to end as it would.
#pragma once

#include <new>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(__GLIBC__)
extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);
}
#endif

namespace zyv {

#if defined(__GLIBC__)
namespace detail {
// How deep the thread is inside the module, twice over, and whether its
// handler is registered (the lowest bit): read at every entry, so a word of
// the initial-exec model (one instruction to reach; four bytes of the static
// space glibc keeps for modules loaded later).
[[gnu::tls_model("initial-exec")]] inline thread_local unsigned thread_inside = 0;
constexpr unsigned registered = 1, level = 2;
// The handler's buffer, on the heap (never on the thread's stack), kept
// until the thread ends; read only when it is made and freed.
inline thread_local _pthread_cleanup_buffer* thread_buffer = nullptr;

// The handler: a thread that is inside the package holds no lock of the
// interpreter's or the package's here (it was waiting for the interpreter's);
// it takes no signal, so the process's signals go to the threads that run on,
// and waits until the process ends.  A thread outside the package goes on
// ending as it would.
inline void park_if_inside(void*) {
    if (thread_inside < level) return;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

// The handler withdrawn and its buffer freed when the thread ends.
struct Withdraw {
    ~Withdraw() {
        if (!thread_buffer || thread_inside >= level) return;  // ended inside (exit() from within): left as it is
        _pthread_cleanup_pop(thread_buffer, 0);
        delete thread_buffer;
        thread_buffer = nullptr;
        thread_inside = 0;
    }
};

// The thread's first entry: the handler registered (tried again at the next
// entry where there is no memory for it).
[[gnu::noinline, gnu::cold]] inline void enroll() noexcept {
    static thread_local Withdraw withdraw;
    (void)&withdraw;  // made, so that it runs when the thread ends
    thread_buffer = new (std::nothrow) _pthread_cleanup_buffer{};
    if (!thread_buffer) return;
    _pthread_cleanup_push(thread_buffer, park_if_inside, nullptr);
    thread_inside |= registered;
}
}  // namespace detail

// Marks the scope of an entry from the interpreter.
class Inside {
public:
    Inside() noexcept {
        if (!(detail::thread_inside & detail::registered)) [[unlikely]] detail::enroll();
        detail::thread_inside += detail::level;
    }
    ~Inside() { detail::thread_inside -= detail::level; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};
#else
class Inside {
public:
    Inside() noexcept = default;
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};
#endif

}  // namespace zyv
