#pragma once

#include <boost/asio/awaitable.hpp>

namespace korvi {

// What every asynchronous operation of the services and routers returns.
template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace korvi
