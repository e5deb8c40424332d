#pragma once

#include "core/failures.h"
#include "core/log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo {

namespace detail {

// Freeing the frames of a dropped wait.
//
// A coroutine whose owner went first is never resumed. Its frame, and that of the spawn()
// that started it, can still be freed, as the owner goes, where nothing else refers to
// them: when the dropped coroutine is the one spawn() started, suspended right in an owned
// wait of its own (a pause or another object's work). A coroutine deeper in a chain of
// awaits is left as it is (its awaiter holds its task, which QCoro lets no one else end).
// A detached one (its task let go, nobody awaiting it) is freed too. So such a
// coroutine's locals must not reach into its owner when they are destroyed.

// A frame suspended in an owned wait, as spawn() takes note of it while it starts a task.
struct SuspendedFrame {
    void *address = nullptr;
    bool (*awaited)(void *) = nullptr; // whether another coroutine awaits it now
};

template <typename Promise>
bool frameAwaited(void *address)
{
    return std::coroutine_handle<Promise>::from_address(address).promise().hasAwaitingCoroutine();
}

// The frames that suspended in owned waits while spawn() ran make(): one of them may be
// the spawned task's own.
struct SpawnNotes {
    std::vector<SuspendedFrame> frames;
    SpawnNotes *outer = nullptr;

    static SpawnNotes *&current()
    {
        thread_local SpawnNotes *notes = nullptr;
        return notes;
    }
};

// Called by every owned wait that stays suspended.
template <typename Promise>
void noteSuspended(std::coroutine_handle<Promise> h)
{
    if constexpr (requires(Promise &p) { p.hasAwaitingCoroutine(); }) {
        if (SpawnNotes *notes = SpawnNotes::current())
            notes->frames.push_back(SuspendedFrame{h.address(), &frameAwaited<Promise>});
    }
}

// Spawned tasks' frames, each with the frame of the spawn() that awaits it.
inline std::unordered_map<void *, std::coroutine_handle<>> &spawnedFrames()
{
    thread_local std::unordered_map<void *, std::coroutine_handle<>> frames;
    return frames;
}

// A detached coroutine (its task let go, nobody awaiting it) that will never be resumed:
// its frame is freed now. One whose task is still held is freed when that task goes.
template <typename Promise>
void releaseDetached(void *address)
{
    if constexpr (requires(Promise &p) { p.hasAwaitingCoroutine(); p.setDestroyHandle(); }) {
        const auto h = std::coroutine_handle<Promise>::from_address(address);
        if (!h.promise().hasAwaitingCoroutine() && h.promise().setDestroyHandle())
            h.destroy();
    }
}

// A suspended coroutine that is dropped: what frees it where that is safe (see above).
struct DroppedFrame {
    void *address = nullptr;
    void (*release)(void *) = nullptr;

    template <typename Promise>
    static DroppedFrame of(std::coroutine_handle<Promise> h)
    {
        return DroppedFrame{h.address(), &releaseDetached<Promise>};
    }
    void free() const
    {
        auto &frames = spawnedFrames();
        const auto it = frames.find(address);
        if (it == frames.end()) {
            release(address);
            return;
        }
        const std::coroutine_handle<> spawner = it->second;
        frames.erase(it);
        // The spawner first: its task of the dropped coroutine lets go of it, without ending it.
        spawner.destroy();
        std::coroutine_handle<>::from_address(address).destroy();
    }
};

// spawn()'s await of the task it started: once it awaits, the one noted frame that had no
// awaiter before and has one now is the task's own.
struct AwaitSpawned {
    using Inner = decltype(std::declval<QCoro::Task<> &>().operator co_await());
    Inner inner;
    std::vector<SuspendedFrame> notes;
    void *registered = nullptr;

    bool await_ready() noexcept { return inner.await_ready(); }
    void await_suspend(std::coroutine_handle<> spawner) noexcept
    {
        std::vector<bool> before;
        before.reserve(notes.size());
        for (const SuspendedFrame &f : notes)
            before.push_back(f.awaited(f.address));
        inner.await_suspend(spawner);
        for (size_t i = 0; i < notes.size(); ++i) {
            if (!before[i] && notes[i].awaited(notes[i].address)) {
                registered = notes[i].address;
                spawnedFrames()[registered] = spawner;
                break;
            }
        }
    }
    void await_resume()
    {
        forget();
        inner.await_resume();
    }
    void forget()
    {
        if (registered)
            spawnedFrames().erase(registered);
        registered = nullptr;
    }
    ~AwaitSpawned() { forget(); }
};

inline QCoro::Task<> guarded(QCoro::Task<> task, QString what, std::vector<SuspendedFrame> notes)
{
    // A named awaiter: GCC 12 destroys a temporary one twice.
    AwaitSpawned spawned{task.operator co_await(), std::move(notes)};
    try {
        co_await spawned;
    } catch (const std::exception &e) {
        Log::line(what + QStringLiteral(": ") + errorText(e));
    } catch (...) {
        Log::line(what + QStringLiteral(": unknown failure"));
    }
}
} // namespace detail

// Starts `make()` without waiting for it, for calls whose result nobody needs. The task
// is only started while `owner` lives, and any failure that escapes it is logged instead
// of being lost. Coroutines started here should be member functions of `owner` (or take
// what they need by value), never capturing lambdas; their waits are owned by `owner`.
template <typename Make>
void spawn(QObject *owner, Make &&make, QString what = QStringLiteral("Background task failed"))
{
    if (owner == nullptr)
        return;
    detail::SpawnNotes notes;
    notes.outer = std::exchange(detail::SpawnNotes::current(), &notes);
    // Eager: runs up to its first suspension now.
    QCoro::Task<> started = make();
    detail::SpawnNotes::current() = notes.outer;
    // The detached frame frees itself when done.
    auto task = detail::guarded(std::move(started), std::move(what), std::move(notes.frames));
    (void)task;
}

// Waits of a coroutine belong to an object, its owner: when the owner is destroyed while
// the coroutine waits, the coroutine is dropped (never resumed) rather than resumed into
// what is gone. The HTTP client holds its requests to this rule (see HttpClient); this is
// the same for a pause:  co_await sleepFor(this, 1s);
class OwnedDelay {
public:
    OwnedDelay(QObject *owner, std::chrono::milliseconds delay) : m_owner(owner), m_delay(delay) {}

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> h) const
    {
        if (!m_owner)
            return;
        detail::noteSuspended(h);
        // A destroyed owner takes the pending timer along (it is the timer's context) and
        // frees the dropped frame where it can.
        auto gone = std::make_shared<QMetaObject::Connection>();
        *gone = QObject::connect(m_owner.data(), &QObject::destroyed, [frame = detail::DroppedFrame::of(h)] { frame.free(); });
        QTimer::singleShot(m_delay, m_owner.data(), [h, gone] {
            QObject::disconnect(*gone);
            h.resume();
        });
    }
    void await_resume() const noexcept {}

private:
    QPointer<QObject> m_owner;
    std::chrono::milliseconds m_delay;
};

inline OwnedDelay sleepFor(QObject *owner, std::chrono::milliseconds delay)
{
    return OwnedDelay(owner, delay);
}

namespace detail {
template <typename T>
struct OwnedWaitState {
    QPointer<QObject> owner;
    std::coroutine_handle<> waiter;
    DroppedFrame dropped;
    QMetaObject::Connection ownerGone;
    bool suspended = false;
    bool done = false;
    bool freed = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

// Runs the awaited work on a frame of its own; the waiting coroutine is resumed from here
// only while its owner lives.
template <typename T>
QCoro::Task<> runOwned(std::shared_ptr<OwnedWaitState<T>> state, QCoro::Task<T> work)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(work);
        else
            state->value.emplace(co_await std::move(work));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (!state->suspended)
        co_return;
    QObject::disconnect(state->ownerGone);
    if (state->owner)
        state->waiter.resume();
    else if (!state->freed)
        state->dropped.free();
}
} // namespace detail

// The same rule for any other wait: a coroutine of `owner` waiting on work that may end
// after `owner` is gone (another object's coroutine, a process, a socket, a keyring job)
// awaits it through here, and is dropped instead of resumed when `owner` went first:
//   const bool started = co_await owned(this, qCoro(process).waitForStarted(10000));
// The work itself runs on; where it belongs to another object, that object's own waits
// are owned by it in turn.
template <typename T>
class OwnedWait {
public:
    OwnedWait(QObject *owner, QCoro::Task<T> work) : m_state(std::make_shared<detail::OwnedWaitState<T>>()), m_work(std::move(work))
    {
        m_state->owner = owner;
    }

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> h)
    {
        m_state->waiter = h;
        m_state->dropped = detail::DroppedFrame::of(h);
        (void)detail::runOwned<T>(m_state, std::move(m_work));
        // Work that ended at once continues the waiting coroutine right here.
        m_state->suspended = !m_state->done;
        if (m_state->suspended) {
            detail::noteSuspended(h);
            // The owner going first frees the dropped coroutine at once where it can, even
            // if the work never ends.
            if (m_state->owner) {
                std::weak_ptr<detail::OwnedWaitState<T>> state = m_state;
                m_state->ownerGone = QObject::connect(m_state->owner.data(), &QObject::destroyed, [state] {
                    if (const auto s = state.lock(); s && !s->done && !s->freed) {
                        s->freed = true;
                        s->dropped.free();
                    }
                });
            }
        }
        return m_state->suspended;
    }
    T await_resume()
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*m_state->value);
    }

private:
    std::shared_ptr<detail::OwnedWaitState<T>> m_state;
    QCoro::Task<T> m_work;
};

template <typename T>
OwnedWait<T> owned(QObject *owner, QCoro::Task<T> work)
{
    return OwnedWait<T>(owner, std::move(work));
}

namespace detail {
struct NowState {
    bool done = false;
    QString failure;
};

inline QCoro::Task<> runNow(std::shared_ptr<NowState> state, QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (const std::exception &e) {
        state->failure = errorText(e);
    } catch (...) {
        state->failure = QStringLiteral("unknown failure");
    }
    state->done = true;
}
} // namespace detail

// Runs work that never waits (every step of it answered at once, as a blocking command
// runner answers) to its end here, where no event loop may run: the program's last
// moments. The failure's text, empty when it succeeded. Work that does wait is left to go
// on by itself and reported as not finished.
inline QString finishNow(QCoro::Task<> work)
{
    auto state = std::make_shared<detail::NowState>();
    // Eager: the whole work runs inside this call unless something in it waits.
    auto run = detail::runNow(state, std::move(work));
    (void)run;
    if (!state->done)
        return QStringLiteral("it waits for the event loop");
    return state->failure;
}

namespace detail {
template <typename T>
struct SharedResultState {
    struct Waiter {
        std::coroutine_handle<> handle;
        QPointer<QObject> owner;
    };
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<Waiter> waiters;

    void forget(std::coroutine_handle<> h)
    {
        std::erase_if(waiters, [h](const Waiter &w) { return w.handle == h; });
    }
};

template <typename T>
QCoro::Task<> runShared(std::shared_ptr<SharedResultState<T>> state, QCoro::Task<T> work)
{
    try {
        state->value.emplace(co_await std::move(work));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    // One at a time from the list itself: a waiter resumed here may drop another (its
    // owner destroyed), which then is off the list before its turn.
    while (!state->waiters.empty()) {
        const typename SharedResultState<T>::Waiter next = state->waiters.front();
        state->waiters.erase(state->waiters.begin());
        if (next.owner)
            next.handle.resume();
    }
}
} // namespace detail

// A wait on a SharedResult, owned as owned() is: when `owner` is destroyed while it
// waits, the waiting coroutine is dropped at once (off the result's list, its frame freed
// where that is safe) and never resumed.
template <typename T>
class SharedWait {
public:
    SharedWait(QObject *owner, std::shared_ptr<detail::SharedResultState<T>> state)
        : m_owner(owner), m_state(std::move(state))
    {
    }
    // GCC moves the awaiter of a co_await into the frame; a move takes any wait along.
    SharedWait(SharedWait &&other) noexcept
        : m_owner(std::move(other.m_owner)), m_state(std::move(other.m_state)),
          m_waiting(std::exchange(other.m_waiting, {})), m_gone(std::exchange(other.m_gone, {}))
    {
    }
    SharedWait &operator=(SharedWait &&) = delete;
    ~SharedWait() { leave(); }

    bool await_ready() const noexcept { return m_state->done; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> h)
    {
        if (!m_owner)
            return;
        m_waiting = h;
        m_state->waiters.push_back({h, m_owner});
        detail::noteSuspended(h);
        m_gone = QObject::connect(m_owner.data(), &QObject::destroyed,
                                  [state = m_state, h, frame = detail::DroppedFrame::of(h)] {
                                      state->forget(h);
                                      frame.free();
                                  });
    }
    T await_resume()
    {
        leave();
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return *m_state->value;
    }

private:
    // A frame destroyed while it waits takes its handle off the list with it.
    void leave()
    {
        if (!m_waiting)
            return;
        m_state->forget(std::exchange(m_waiting, {}));
        QObject::disconnect(m_gone);
    }

    QPointer<QObject> m_owner;
    std::shared_ptr<detail::SharedResultState<T>> m_state;
    std::coroutine_handle<> m_waiting;
    QMetaObject::Connection m_gone;
};

// One result that several coroutines wait for: `work` starts now, once, and each wait,
// begun before its end or after, gets a copy of its value or its failure. Every wait is
// owned (see SharedWait): one whose owner went first is dropped, the others go on.
//   SharedResult<Verdict> verdict(check());
//   const Verdict v = co_await verdict.wait(this);
// Copies share the one result.
template <typename T>
class SharedResult {
    static_assert(!std::is_void_v<T>, "a shared result has a value");

public:
    explicit SharedResult(QCoro::Task<T> work) : m_state(std::make_shared<detail::SharedResultState<T>>())
    {
        // Eager: runs up to its first suspension now, and frees itself at its end.
        auto run = detail::runShared<T>(m_state, std::move(work));
        (void)run;
    }

    SharedWait<T> wait(QObject *owner) const { return SharedWait<T>(owner, m_state); }

private:
    std::shared_ptr<detail::SharedResultState<T>> m_state;
};

// Tidies up as the coroutine frame that holds it ends, unless `owner` has gone by then:
// a frame can be destroyed after the object it worked for (its caller dropped it later,
// or it was freed as the object went), and then there is nothing of the object to tidy.
//   const AtFrameEnd startOver(this, [this] { m_starting = false; });
template <typename F>
class [[nodiscard]] AtFrameEnd {
public:
    AtFrameEnd(QObject *owner, F tidy) : m_owner(owner), m_tidy(std::move(tidy)) {}
    ~AtFrameEnd()
    {
        if (m_owner)
            m_tidy();
    }
    AtFrameEnd(const AtFrameEnd &) = delete;
    AtFrameEnd &operator=(const AtFrameEnd &) = delete;

private:
    QPointer<QObject> m_owner;
    F m_tidy;
};

// Lets one run at a time through, in call order:
//   const SerialGate::Pass pass = co_await m_gate.acquire(this);
// The pass is held for the run and hands the gate on as its frame ends, however it ends
// (returned, thrown, or destroyed while it waits). The next waiting run starts from the
// event loop (within `context`), not inside the run that is ending. A waiting run whose
// frame is destroyed leaves the queue; a gate that has gone is never touched.
class SerialGate {
    struct State {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiters;
        QPointer<QObject> context;

        // The gate passes to the first run still waiting, or opens.
        void handOn()
        {
            if (waiters.empty()) {
                busy = false;
                return;
            }
            const std::coroutine_handle<> next = waiters.front();
            waiters.pop_front();
            next.resume();
        }
    };

public:
    class [[nodiscard]] Pass {
    public:
        explicit Pass(std::weak_ptr<State> state) : m_state(std::move(state)) {}
        Pass(Pass &&other) noexcept : m_state(std::exchange(other.m_state, {})) {}
        Pass &operator=(Pass &&) = delete;
        Pass(const Pass &) = delete;
        ~Pass()
        {
            const std::shared_ptr<State> state = m_state.lock();
            if (!state)
                return;
            if (state->waiters.empty()) {
                state->busy = false;
                return;
            }
            // Who runs next is chosen when the loop gets there: a waiter destroyed in the
            // meantime has left the queue by then.
            QTimer::singleShot(0, state->context.data(), [weak = m_state] {
                if (const std::shared_ptr<State> s = weak.lock())
                    s->handOn();
            });
        }

    private:
        std::weak_ptr<State> m_state;
    };

    class Wait {
    public:
        explicit Wait(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Wait(Wait &&other) noexcept : m_state(std::move(other.m_state)), m_handle(std::exchange(other.m_handle, {})) {}
        Wait &operator=(Wait &&) = delete;
        Wait(const Wait &) = delete;
        ~Wait()
        {
            // Destroyed with its frame while queued: it no longer waits.
            if (!m_handle)
                return;
            if (const std::shared_ptr<State> state = m_state.lock())
                std::erase(state->waiters, m_handle);
        }
        bool await_ready() const noexcept
        {
            const std::shared_ptr<State> state = m_state.lock();
            if (state->busy)
                return false;
            state->busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h)
        {
            m_handle = h;
            m_state.lock()->waiters.push_back(h);
        }
        Pass await_resume() noexcept
        {
            m_handle = {};
            return Pass(m_state);
        }

    private:
        std::weak_ptr<State> m_state;
        std::coroutine_handle<> m_handle;
    };

    Wait acquire(QObject *context)
    {
        m_state->context = context;
        return Wait(m_state);
    }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace kivo
