// A listening stream socket: a Unix-domain path or a TCP host:port.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace rpc {

enum class Network { unixDomain, tcp };

// A Unix-domain address that begins with '@' is an abstract socket name: the socket has no file in
// the file system, so there is none to remove, and a file of that name is not the listener's.
[[nodiscard]] inline bool isAbstractSocketName(std::string_view address) {
  return address.starts_with('@');
}

class Listener {
 public:
  // Binds and listens on `address` as given (never resolved beyond what the socket API does,
  // never removing an existing file first). Returns nullopt on any failure; nothing is left
  // behind.
  static std::optional<Listener> open(asio::io_context& io, Network network,
                                      const std::string& address);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Idempotent. For a Unix-domain listener the socket file is removed first (unless the address is
  // an abstract name), at most once; failures are ignored.
  void close();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
