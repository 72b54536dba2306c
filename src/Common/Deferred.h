#pragma once

#include "Common/DeferredData.h"

#include <QExplicitlySharedDataPointer>
#include <QObject>
#include <QPointer>
#include <Qt>

#include <functional>
#include <type_traits>

namespace deferred_detail {

// Keeps a parameter out of template argument deduction, so that a plain
// lambda converts to the std::function once the result types are given.
template <typename T> struct Identity {
    using type = T;
};

template <typename T> struct IsDeferred : std::false_type {
};

template <typename... Types> struct IsDeferred<Deferred<Types...>> : std::true_type {
};

} // namespace deferred_detail

// Value handle on a shared promise state carrying the values Types...
//
// Settled exactly once: by resolve(values), reject(values) or rejectZero();
// later attempts only log a warning. notify(values) reaches the progress
// callbacks while the state is pending. Copies share one state.
//
// A callback runs on the thread that registered it: with Qt::AutoConnection
// synchronously when that thread settles (or at once if done/fail find the
// state already settled), otherwise as an event through that thread's event
// loop. Qt::DirectConnection runs on the settling thread, Qt::QueuedConnection
// is always posted. Per thread, value callbacks run before value-less ones, in
// registration order. Callbacks of a thread that has finished never run; empty
// callbacks are ignored.
template <typename... Types> class Deferred {
public:
    using DoneCallback = std::function<void(Types...)>;

    Deferred()
        : m_data(new DeferredData<Types...>)
    {
    }

    // Copies share the state. Declared so that a "moved" handle is copied and
    // stays usable: a handle never has no state.
    Deferred(Deferred const& other) = default;
    Deferred& operator=(Deferred const& other) = default;
    ~Deferred() = default;

    // Register callbacks; each returns a copy of this handle so that
    // registrations chain on one expression.
    Deferred<Types...> done(
        DoneCallback const& callback, Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        if (callback)
            m_data->done(callback, type);
        return *this;
    }

    Deferred<Types...> fail(
        DoneCallback const& callback, Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        if (callback)
            m_data->fail(callback, type);
        return *this;
    }

    Deferred<Types...> progress(
        DoneCallback const& callback, Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        if (callback)
            m_data->progress(callback, type);
        return *this;
    }

    // The same registrations tied to `receiver`, as a Qt connection is to its context object:
    // the callback never runs once the receiver is destroyed. The receiver lives on the
    // registering thread, where the callback runs (use Qt::AutoConnection or
    // Qt::QueuedConnection). It counts as gone only once QObject's own destructor runs: a class
    // whose destructor settles deferreds it listens to stops listening first.
    Deferred<Types...> done(const QObject* receiver, DoneCallback const& callback,
        Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        return done(tiedTo(receiver, callback), type);
    }

    Deferred<Types...> fail(const QObject* receiver, DoneCallback const& callback,
        Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        return fail(tiedTo(receiver, callback), type);
    }

    Deferred<Types...> progress(const QObject* receiver, DoneCallback const& callback,
        Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        return progress(tiedTo(receiver, callback), type);
    }

    void resolve(Types... values) const { m_data->resolve(*this, values...); }
    void reject(Types... values) const { m_data->reject(*this, values...); }
    void notify(Types... values) const { m_data->notify(*this, values...); }
    void rejectZero() const { m_data->rejectZero(*this); }

    // 0 pending, 1 resolved, 2 rejected.
    // A handle always holds a state; the check keeps GCC's -O3 overflow analysis from seeing a
    // null one behind the shared pointer.
    int state() const { return m_data ? m_data->state() : 2; }
    bool isPending() const { return state() == 0; }
    bool isResolved() const { return state() == 1; }
    // Rejected with values or by rejectZero().
    bool isRejected() const { return state() == 2; }

    // Settles this handle as `source` settles: resolved or rejected with the same values,
    // rejected without values after its rejectZero(), and its progress passed on meanwhile.
    // A handle settled in between by someone else keeps its outcome (with the usual warning
    // for a second settling with values). Returns this handle.
    Deferred<Types...> follow(Deferred<Types...> const& source) const
    {
        relay(source, *this);
        const Deferred<Types...> self = *this;
        source.m_data->failZero(
            [self]() {
                if (self.isPending())
                    self.rejectZero();
            },
            Qt::AutoConnection);
        return *this;
    }

    // The one way to write a step of an operation whose links share their value types.
    // When this resolves, `step` runs with its values and the result follows the deferred it
    // returns (see follow); when this fails, the result fails the same way with the same
    // values, so one fail callback on the result hears the failure of whichever link failed.
    // Tied to `receiver` (see done): once it is gone, nothing more happens and the result
    // stays pending. `type` applies to the registrations made on this deferred.
    Deferred<Types...> then(const QObject* receiver,
        typename deferred_detail::Identity<std::function<Deferred<Types...>(Types...)>>::type const& step,
        Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        const Deferred<Types...> result;
        done(
            receiver, [result, step](Types... values) { result.follow(step(values...)); }, type);
        fail(
            receiver, [result](Types... values) { result.reject(values...); }, type);
        const std::function<void()> failedWithoutValues = [result]() {
            if (result.isPending())
                result.rejectZero();
        };
        m_data->failZero(tiedTo(receiver, failedWithoutValues), type);
        return result;
    }

    // When this resolves, runs f with its values and follows the deferred f
    // returns (resolve, reject and notify with its values). When this fails
    // (with or without values) the result is rejected without values, so only
    // value-less fail callbacks (when, a further thenAlias) see it.
    // `type` applies to the two registrations made on this deferred.
    template <typename... R>
    Deferred<R...> thenAlias(
        typename deferred_detail::Identity<std::function<Deferred<R...>(Types...)>>::type const& f,
        Qt::ConnectionType const& type = Qt::AutoConnection) const
    {
        Deferred<R...> result;
        m_data->done(
            [f, result](Types... values) {
                if (!f) {
                    result.rejectZero();
                    return;
                }
                Deferred<R...>::relay(f(values...), result);
            },
            type);
        m_data->failZero([result]() { result.rejectZero(); }, type);
        return result;
    }

    // Value-less join: resolves once every input has resolved, rejects (without
    // values) at the first input that fails. An empty list resolves at once.
    template <typename... A, typename... Rest> static Deferred<> when(Deferred<A...> first, Rest... rest)
    {
        static_assert(
            (deferred_detail::IsDeferred<Rest>::value && ...), "when() joins Deferred handles only");
        Deferred<> result;
        DeferredDataBase::whenInternal(
            countClosure(result, 1 + int(sizeof...(Rest))), failureClosure(result), first, rest...);
        return result;
    }

    template <typename Container,
        typename = std::enable_if_t<deferred_detail::IsDeferred<typename Container::value_type>::value>>
    static Deferred<> when(Container const& inputs)
    {
        Deferred<> result;
        const int total = int(inputs.size());
        if (total == 0) {
            result.resolve();
            return result;
        }
        const std::function<void()> count = countClosure(result, total);
        const std::function<void()> failure = failureClosure(result);
        for (const auto& input : inputs)
            DeferredDataBase::whenInternal(count, failure, input);
        return result;
    }

private:
    template <typename...> friend class Deferred;
    friend class DeferredDataBase;

    // Resolution, rejection with values and progress of `from` handed on to `to`.
    static void relay(Deferred<Types...> const& from, Deferred<Types...> const& to)
    {
        from.done([to](Types... values) { to.resolve(values...); })
            .fail([to](Types... values) { to.reject(values...); })
            .progress([to](Types... values) { to.notify(values...); });
    }

    template <typename... Args>
    static std::function<void(Args...)> tiedTo(
        const QObject* receiver, std::function<void(Args...)> const& callback)
    {
        if (!callback)
            return callback;
        const QPointer<const QObject> alive(receiver);
        return [alive, callback](Args... values) {
            if (alive)
                callback(values...);
        };
    }

    static std::function<void()> countClosure(Deferred<> const& result, int total)
    {
        return [result, total]() {
            if (result.m_data->m_whenCount.fetchAndAddOrdered(1) + 1 == total)
                result.resolve();
        };
    }

    static std::function<void()> failureClosure(Deferred<> const& result)
    {
        return [result]() {
            if (result.isPending())
                result.reject();
        };
    }

    QExplicitlySharedDataPointer<DeferredData<Types...>> m_data;
};
