// Runs a task of the shared runtime to its end from a test's thread, as runtime::block_on does, but
// with a deadline: a task that hangs fails its test within seconds instead of holding the whole test
// program until ctest's time-out.
#pragma once

#include "base/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

// The task's value, or its fault rethrown. When the limit passes first the task is cancelled and
// std::runtime_error is thrown, which fails the test; a task that does not even end when cancelled
// still holds references into the test, so the program stops there with a message.
template<class T>
T block_on_for(runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    namespace asio = boost::asio;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(runtime::context());
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(cancel->slot(), [promise](std::exception_ptr e) {
            if (e)
                promise->set_exception(e);
            else
                promise->set_value();
        }));
    } else {
        asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(cancel->slot(), [promise](std::exception_ptr e, T value) {
            if (e)
                promise->set_exception(e);
            else
                promise->set_value(std::move(value));
        }));
    }
    if (future.wait_for(limit) == std::future_status::ready)
        return future.get();

    auto const message = "the task did not finish within " + std::to_string(limit.count()) + " ms";
    // The signal belongs to the task's strand: emitting it from this thread would race the task.
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        std::fprintf(stderr, "%s and did not end when cancelled; stopping the test program\n", message.c_str());
        std::abort();
    }
    throw std::runtime_error(message);
}

}
