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
// its own), registered when the thread enters the package and withdrawn when
// it leaves it.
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

namespace detail {
// The handler: the thread holds no lock of the interpreter's or the package's
// here (it was waiting for the interpreter's); it takes no signal, so the
// process's signals go to the threads that run on, and waits until the
// process ends.
[[noreturn]] inline void park_thread(void*) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

#if defined(__GLIBC__)
struct ThreadInside {
    unsigned depth = 0;
    _pthread_cleanup_buffer* buffer = nullptr;  // on the heap, never on the thread's stack
    ~ThreadInside() {
        if (depth == 0) delete buffer;  // else the thread ends inside (exit() from within): left to the process's end
    }
};
inline thread_local ThreadInside thread_inside;
#endif
}  // namespace detail

// Marks the scope of an entry from the interpreter; nested entries only count.
class Inside {
public:
#if defined(__GLIBC__)
    Inside() noexcept {
        detail::ThreadInside& t = detail::thread_inside;
        if (t.depth++ == 0) {
            if (!t.buffer) t.buffer = new (std::nothrow) _pthread_cleanup_buffer{};
            if (t.buffer) _pthread_cleanup_push(t.buffer, detail::park_thread, nullptr);
        }
    }
    ~Inside() {
        detail::ThreadInside& t = detail::thread_inside;
        if (--t.depth == 0 && t.buffer) _pthread_cleanup_pop(t.buffer, 0);
    }
#else
    Inside() noexcept = default;
#endif
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

}  // namespace zyv
