#pragma once
// Blocking work on the global thread pool, its result handed back to the main thread.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <memory>
#include <type_traits>
#include <utility>

// Runs `work` through `post` (which runs a task off the main thread) and then
// `then(result)` on the main thread, unless `receiver` is gone by then (the check runs on
// the main thread; the application object, which outlives every receiver, carries the
// call).
template <class Receiver, class Post, class Work, class Then>
void runOffMainVia(Post&& post, Receiver* receiver, Work work, Then then) {
  QPointer<Receiver> guard(receiver);
  post([guard, work = std::move(work), then = std::move(then)]() mutable {
    auto result = std::make_shared<std::invoke_result_t<Work&>>(work());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, result, then = std::move(then)]() mutable {
          if (guard) then(std::move(*result));
        },
        Qt::QueuedConnection);
  });
}

// The same on the global thread pool.
template <class Receiver, class Work, class Then>
void runOffMain(Receiver* receiver, Work work, Then then) {
  runOffMainVia([](auto task) { QThreadPool::globalInstance()->start(std::move(task)); }, receiver, std::move(work),
                std::move(then));
}
