// The floor of the end-to-end benchmark: the Plugin service answered with the least a server on
// nghttp2 has to do to give the plugin's answers, byte for byte. One thread and one epoll loop,
// non-blocking sockets, an nghttp2 server session per connection fed through mem_recv and drained
// through mem_send, nghttp2's allocations served from free lists kept by size. Each request's DATA
// is gathered in a buffer of its stream; at END_STREAM the answer is built (a pass-through verdict
// in one walk over the request's wire bytes), a tool call's audit line written with one write(2)
// to standard error, and the answer submitted: HEADERS, the gRPC message in DATA copied from the
// stream's buffer, trailers with grpc-status 0.
//
// What it leaves out is all the plugin adds on top: no bounds on memory, streams or header lists,
// no deadlines, no keepalive or ping policy, no flood limits, no UTF-8 checks, flow control as
// nghttp2 does it by itself (with the plugin's window sizes), repeated map keys echoed as they
// came. It is meant for the benches' well-formed traffic only, on Linux.
//
//   floor_server --network unix|tcp --address ADDR
//
// Ends with status 0 on SIGINT or SIGTERM; the Stop call is answered and changes nothing.
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/corvel-mcpd-plugin/audit_event.h"
#include "cmd/corvel-mcpd-plugin/audit_plugin.h"
#include "cmd/corvel-mcpd-plugin/request_tool.h"
#include "protocol/messages.h"
#include "protocol/wire.h"
#include "rpc/server_options.h"

#ifndef CORVEL_VERSION
#define CORVEL_VERSION "(unknown)"
#endif

namespace {

using protocol::wire::Cursor;
using protocol::wire::Tag;
using protocol::wire::WireType;

// ---- nghttp2's allocations -----------------------------------------------------------------

// Blocks by size class, each kept on a free list of its class when nghttp2 frees it and never
// given back: after warm-up no call reaches malloc. Sizes up to 1 KiB go in steps of 16 bytes,
// up to 1 MiB in powers of two; larger ones go to malloc and back.
class FreeLists {
 public:
  FreeLists() = default;
  FreeLists(const FreeLists&) = delete;
  FreeLists& operator=(const FreeLists&) = delete;
  ~FreeLists() {
    for (void*& list : lists_) {
      while (list != nullptr) {
        void* next = *static_cast<void**>(list);
        freeBlock(list);
        list = next;
      }
    }
  }

  void* allocate(std::size_t size) {
    const Class c = classOf(size);
    if (c.slot != 0 && lists_[c.slot] != nullptr) {
      void* block = lists_[c.slot];
      lists_[c.slot] = *static_cast<void**>(block);
      return block;
    }
    // This is the allocator nghttp2 is given: malloc is what it stands for.
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    auto* raw = static_cast<char*>(std::malloc(kHead + c.capacity));
    if (raw == nullptr) return nullptr;
    const Head head{.capacity = c.capacity, .slot = c.slot};
    std::memcpy(raw, &head, sizeof head);
    return raw + kHead;
  }

  void release(void* block) {
    if (block == nullptr) return;
    const Head head = headOf(block);
    if (head.slot == 0) {
      freeBlock(block);
      return;
    }
    *static_cast<void**>(block) = lists_[head.slot];
    lists_[head.slot] = block;
  }

  void* reallocate(void* block, std::size_t size) {
    if (block == nullptr) return allocate(size);
    const Head head = headOf(block);
    if (size <= head.capacity) return block;
    void* grown = allocate(size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, head.capacity);
    release(block);
    return grown;
  }

  nghttp2_mem* memory() { return &memory_; }

 private:
  struct Head {
    std::size_t capacity;
    std::size_t slot;  // 0: from malloc, back to free
  };
  struct Class {
    std::size_t slot;
    std::size_t capacity;
  };
  // Keeps the blocks 16-byte aligned, as malloc's are.
  static constexpr std::size_t kHead = 16;
  static_assert(sizeof(Head) <= kHead);
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kSmallLimit = 1024;
  static constexpr std::size_t kLargeLimit = std::size_t{1} << 20;
  static constexpr std::size_t kSmallSlots = kSmallLimit / kStep;  // slots 1 to 64
  static constexpr std::size_t kSlots = kSmallSlots + 11;          // then 2 KiB up to 1 MiB

  static Class classOf(std::size_t size) {
    if (size <= kSmallLimit) {
      const std::size_t slot = std::max<std::size_t>(1, (size + kStep - 1) / kStep);
      return {.slot = slot, .capacity = slot * kStep};
    }
    if (size <= kLargeLimit) {
      const std::size_t capacity = std::bit_ceil(size);
      return {.slot = kSmallSlots + static_cast<std::size_t>(std::countr_zero(capacity)) - 10,
              .capacity = capacity};
    }
    return {.slot = 0, .capacity = size};
  }

  static void freeBlock(void* block) {
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    std::free(static_cast<char*>(block) - kHead);
  }

  static Head headOf(void* block) {
    Head head{};
    std::memcpy(&head, static_cast<char*>(block) - kHead, sizeof head);
    return head;
  }

  static FreeLists& self(void* user) { return *static_cast<FreeLists*>(user); }

  std::array<void*, kSlots> lists_{};
  nghttp2_mem memory_{
      .mem_user_data = this,
      .malloc = [](std::size_t size, void* user) { return self(user).allocate(size); },
      .free = [](void* block, void* user) { self(user).release(block); },
      .calloc =
          [](std::size_t count, std::size_t size, void* user) {
            void* block = self(user).allocate(count * size);
            if (block != nullptr) std::memset(block, 0, count * size);
            return block;
          },
      .realloc = [](void* block, std::size_t size,
                    void* user) { return self(user).reallocate(block, size); },
  };
};

// ---- buffers ---------------------------------------------------------------------------------

// Bytes with room to grow, never initialised beyond what is written; kept by whoever reuses it.
class Buffer {
 public:
  [[nodiscard]] char* data() { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Empty, its room given back.
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  void swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  // Room for `size` bytes in all, at least doubling what there was.
  void reserve(std::size_t size) {
    if (size <= capacity_) return;
    const std::size_t capacity = std::max({size, 2 * capacity_, std::size_t{256}});
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  // To a size within the room reserved, the bytes up to it written by the caller.
  void resize(std::size_t size) { size_ = size; }
  void append(const void* bytes, std::size_t length) {
    reserve(size_ + length);
    std::memcpy(data_.get() + size_, bytes, length);
    size_ += length;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  // The first `length` bytes leave; the rest moves to the front.
  void consume(std::size_t length) {
    std::memmove(data_.get(), data_.get() + length, size_ - length);
    size_ -= length;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// ---- answers ---------------------------------------------------------------------------------

constexpr std::string_view kServicePrefix = "/mozilla.mcpd.plugins.v1.Plugin/";

enum class Method : std::uint8_t {
  unknown,
  configure,
  stop,
  getMetadata,
  getCapabilities,
  checkHealth,
  checkReady,
  handleRequest,
  handleResponse,
};

constexpr std::array<std::pair<std::string_view, Method>, 8> kMethods{{
    {"Configure", Method::configure},
    {"Stop", Method::stop},
    {"GetMetadata", Method::getMetadata},
    {"GetCapabilities", Method::getCapabilities},
    {"CheckHealth", Method::checkHealth},
    {"CheckReady", Method::checkReady},
    {"HandleRequest", Method::handleRequest},
    {"HandleResponse", Method::handleResponse},
}};

Method methodOf(std::string_view path) {
  if (!path.starts_with(kServicePrefix)) return Method::unknown;
  path.remove_prefix(kServicePrefix.size());
  for (const auto& [name, method] : kMethods) {
    if (path == name) return method;
  }
  return Method::unknown;
}

// In a stream's answer buffer the message starts here; a status code field (HandleResponse),
// known only once the whole request is read, goes just before it, and the gRPC prefix before
// that: 5 bytes of prefix and at most 11 of status field fit in front.
constexpr std::size_t kMessageAt = 16;
constexpr std::size_t kPrefix = 5;

// Room for a pass-through verdict: its fields are at most the request's own bytes, but for the
// two bytes of `continue` (and a re-encoded entry that the request laid out oddly, which grows).
std::size_t answerRoom(std::string_view message) {
  return kMessageAt + message.size() + 2;
}

std::size_t varintSize(std::uint64_t value) {
  return protocol::wire::varintSize(value);
}

std::size_t lengthDelimitedSize(std::size_t length) {
  return 1 + varintSize(length) + length;
}

char* writeLengthDelimited(char* out, std::uint32_t field, std::string_view bytes) {
  return protocol::wire::writeLengthDelimited(out, field, bytes);
}

// One map entry of a request, appended as the encoder writes it under `field`: its key, then its
// value, both always, whatever the request's own layout.
bool copyEntry(std::string_view entry, std::uint32_t field, Buffer& out) {
  // The usual layout, key then value with one-byte lengths, is already the encoder's.
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(entry[i]); };
  if (entry.size() >= 4 && entry.size() < 0x80 && at(0) == 0x0a && at(1) < 0x80 &&
      std::size_t{at(1)} + 4 <= entry.size() && at(2 + at(1)) == 0x12 &&
      entry.size() == std::size_t{at(1)} + 4 + at(3 + at(1))) {
    out.reserve(out.size() + 2 + entry.size());
    char* p = out.data() + out.size();
    p = writeLengthDelimited(p, field, entry);
    out.resize(static_cast<std::size_t>(p - out.data()));
    return true;
  }
  Cursor cursor(entry.data(), entry.data() + entry.size());
  std::string_view key;
  std::string_view value;
  while (!cursor.atEnd()) {
    Tag tag;
    if (!cursor.readTag(tag)) return false;
    if (tag.type == WireType::lengthDelimited && (tag.field == 1 || tag.field == 2)) {
      if (!cursor.readLengthDelimited(tag.field == 1 ? key : value)) return false;
    } else if (!cursor.skipField(tag)) {
      return false;
    }
  }
  const std::size_t entrySize = lengthDelimitedSize(key.size()) + lengthDelimitedSize(value.size());
  out.reserve(out.size() + 1 + varintSize(entrySize) + entrySize);
  char* p = out.data() + out.size();
  *p++ = static_cast<char>(protocol::wire::tagByte(field, WireType::lengthDelimited));
  p = protocol::wire::writeVarint(p, entrySize);
  p = writeLengthDelimited(p, 1, key);
  p = writeLengthDelimited(p, 2, value);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return true;
}

// After the headers: the body (field 3) when there is one, and continue (field 4) set.
void finishVerdict(std::string_view body, Buffer& out) {
  out.reserve(out.size() + (body.empty() ? 0 : lengthDelimitedSize(body.size())) + 2);
  char* p = out.data() + out.size();
  if (!body.empty()) p = writeLengthDelimited(p, 3, body);
  *p++ = static_cast<char>(protocol::wire::tagByte(4, WireType::varint));
  *p++ = 1;
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// The pass-through verdict of an HTTPRequest, in one walk over its wire bytes: HTTPResponse
// {headers = the request's, body = the request's, continue = true} from kMessageAt of `out`.
// `request` gets the fields a tool call is recognised by (the last of each, as a decoder keeps).
bool passRequest(std::string_view message, Buffer& out, protocol::HTTPRequest& request) {
  out.reserve(answerRoom(message));
  out.resize(kMessageAt);
  Cursor cursor(message.data(), message.data() + message.size());
  std::string_view body;
  while (!cursor.atEnd()) {
    Tag tag;
    if (!cursor.readTag(tag)) return false;
    if (tag.type != WireType::lengthDelimited || tag.field > 7) {
      if (!cursor.skipField(tag)) return false;
      continue;
    }
    std::string_view bytes;
    if (!cursor.readLengthDelimited(bytes)) return false;
    switch (tag.field) {
      case 1:
        request.method = bytes;
        break;
      case 2:
        request.url = bytes;
        break;
      case 3:
        request.path = bytes;
        break;
      case 4:
        if (!copyEntry(bytes, 2, out)) return false;
        break;
      case 5:
        body = bytes;
        break;
      case 7:
        request.request_uri = bytes;
        break;
      default:  // 6, remote_addr
        break;
    }
  }
  finishVerdict(body, out);
  return true;
}

// The pass-through verdict of an HTTPResponse: its status code, headers and body, continue set.
// Returns the status code field's length, which goes just before kMessageAt, or nullopt.
std::optional<std::size_t> passResponse(std::string_view message, Buffer& out) {
  out.reserve(answerRoom(message));
  out.resize(kMessageAt);
  Cursor cursor(message.data(), message.data() + message.size());
  std::string_view body;
  std::int32_t status = 0;
  while (!cursor.atEnd()) {
    Tag tag;
    if (!cursor.readTag(tag)) return std::nullopt;
    if (tag.field == 1 && tag.type == WireType::varint) {
      std::uint64_t value = 0;
      if (!cursor.readVarint(value)) return std::nullopt;
      status = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    } else if ((tag.field == 2 || tag.field == 3) && tag.type == WireType::lengthDelimited) {
      std::string_view bytes;
      if (!cursor.readLengthDelimited(bytes)) return std::nullopt;
      if (tag.field == 3) {
        body = bytes;
      } else if (!copyEntry(bytes, 2, out)) {
        return std::nullopt;
      }
    } else if (!cursor.skipField(tag)) {
      return std::nullopt;
    }
  }
  finishVerdict(body, out);
  if (status == 0) return 0;
  // An int32 goes on the wire sign-extended to 64 bits.
  const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(status));
  std::array<char, 11> field{};
  field[0] = static_cast<char>(protocol::wire::tagByte(1, WireType::varint));
  const char* end = protocol::wire::writeVarint(field.data() + 1, wide);
  const auto length = static_cast<std::size_t>(end - field.data());
  std::memcpy(out.data() + kMessageAt - length, field.data(), length);
  return length;
}

// The gRPC prefix of the message from `at` to the end of `out`, in the 5 bytes before `at`.
void writePrefix(Buffer& out, std::size_t at) {
  const auto length = static_cast<std::uint32_t>(out.size() - at);
  char* p = out.data() + at - kPrefix;
  p[0] = 0;
  p[1] = static_cast<char>(length >> 24);
  p[2] = static_cast<char>(length >> 16);
  p[3] = static_cast<char>(length >> 8);
  p[4] = static_cast<char>(length);
}

std::string grpcFrame(std::string_view message) {
  const auto length = static_cast<std::uint32_t>(message.size());
  std::string frame{'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame.append(message);
  return frame;
}

// ---- the server ------------------------------------------------------------------------------

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 only reads them; NO_COPY: they are static.
  return {.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          .value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
          .namelen = name.size(),
          .valuelen = value.size(),
          .flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

const std::array<nghttp2_nv, 2> kAnswerHeaders{
    {field(":status", "200"), field("content-type", "application/grpc")}};
const std::array<nghttp2_nv, 1> kOkTrailers{{field("grpc-status", "0")}};

struct Connection;

struct Stream {
  Connection* connection = nullptr;
  Method method = Method::unknown;
  bool answered = false;
  Buffer request;  // the DATA gathered: the gRPC prefix and the message
  Buffer answer;   // a built answer: its prefix and message, from kMessageAt less the front
  const char* sending = nullptr;  // what the data provider still has to copy
  std::size_t left = 0;
  // The connection's open streams.
  Stream* previous = nullptr;
  Stream* next = nullptr;
};

class Server;

struct Connection {
  Server* server = nullptr;
  int fd = -1;
  nghttp2_session* session = nullptr;
  Buffer pending;  // written by nghttp2, not yet taken by the socket
  bool watchingOutput = false;
  Stream* streams = nullptr;
};

class Server {
 public:
  Server(int listener, int signals, bool tcp)
      : listener_(listener),
        signals_(signals),
        tcp_(tcp),
        lines_(CORVEL_VERSION),
        metadata_(grpcFrame(
            protocol::encode(protocol::Metadata{.name = plugin::kPluginName,
                                                .version = CORVEL_VERSION,
                                                .description = plugin::kPluginDescription}))),
        capabilities_(grpcFrame(
            protocol::encode(protocol::Capabilities{.flows = {protocol::Flow::FLOW_REQUEST}}))),
        empty_(grpcFrame({})) {
    nghttp2_session_callbacks_new(&callbacks_);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks_, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, onStreamClose);
    nghttp2_option_new(&option_);
    // Nothing is checked that the answers do not need, and closed streams are not kept (they
    // would be only for priorities).
    nghttp2_option_set_no_http_messaging(option_, 1);
    nghttp2_option_set_no_closed_streams(option_, 1);
    readBuffer_.reserve(kReadSize);
    output_.reserve(kOutputChunk);
    largeBuffers_.reserve(kKeptLargeBuffers);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    // The sessions first: they hold blocks of memory_ and point at the streams.
    for (auto& [fd, connection] : connections_) {
      dropSession(*connection);
      ::close(fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
    nghttp2_option_del(option_);
    nghttp2_session_callbacks_del(callbacks_);
  }

  // Until SIGINT or SIGTERM (true), or the loop fails.
  bool run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    watch(listener_, EPOLLIN, kListenerTag);
    watch(signals_, EPOLLIN, kSignalTag);
    std::array<epoll_event, 256> events{};
    for (;;) {
      const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (int i = 0; i < count; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.u64 == kSignalTag) return true;
        if (event.data.u64 == kListenerTag) {
          acceptAll();
          continue;
        }
        auto* connection = static_cast<Connection*>(event.data.ptr);
        if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !receive(*connection)) {
          close(*connection);
          continue;
        }
        if (!send(*connection)) close(*connection);
      }
    }
  }

 private:
  static constexpr std::uint64_t kListenerTag = 1;
  static constexpr std::uint64_t kSignalTag = 2;
  static constexpr std::size_t kReadSize = std::size_t{64} * 1024;
  static constexpr std::size_t kOutputChunk = std::size_t{64} * 1024;
  // Reads of a connection in one turn before the others get theirs.
  static constexpr int kReadsPerTurn = 16;

  void watch(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event event{.events = events, .data = {.u64 = tag}};
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void acceptAll() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: the benches never get there
      }
      if (tcp_) {
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      auto connection = std::make_unique<Connection>();
      connection->server = this;
      connection->fd = fd;
      if (!startSession(*connection)) {
        dropSession(*connection);
        ::close(fd);
        continue;
      }
      epoll_event event{.events = EPOLLIN, .data = {.ptr = connection.get()}};
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        dropSession(*connection);
        ::close(fd);
        continue;
      }
      Connection& added = *connection;
      connections_.emplace(fd, std::move(connection));
      if (!send(added)) close(added);  // the server's SETTINGS
    }
  }

  bool startSession(Connection& connection) {
    if (nghttp2_session_server_new3(&connection.session, callbacks_, &connection, option_,
                                    memory_.memory()) != 0) {
      connection.session = nullptr;
      return false;
    }
    // The plugin's windows, so that both move large messages in the same frames.
    const rpc::ServerOptions options;
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                        static_cast<std::uint32_t>(options.streamWindow)};
    return nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, &window, 1) == 0 &&
           nghttp2_session_set_local_window_size(connection.session, NGHTTP2_FLAG_NONE, 0,
                                                 options.connectionWindow) == 0;
  }

  // nghttp2 frees its streams without telling: those still open go back to the spares here.
  void dropSession(Connection& connection) {
    if (connection.session != nullptr) nghttp2_session_del(connection.session);
    connection.session = nullptr;
    while (connection.streams != nullptr)
      releaseStream(*connection.streams);
  }

  void close(Connection& connection) {
    (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    dropSession(connection);
    ::close(connection.fd);
    connections_.erase(connection.fd);
  }

  bool receive(Connection& connection) {
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      const ssize_t n = ::read(connection.fd, readBuffer_.data(), kReadSize);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      if (nghttp2_session_mem_recv(connection.session,
                                   reinterpret_cast<const std::uint8_t*>(readBuffer_.data()),
                                   static_cast<std::size_t>(n)) < 0) {
        return false;
      }
      // A short read took what there was: the next one would only find EAGAIN.
      if (static_cast<std::size_t>(n) < kReadSize) break;
    }
    return true;
  }

  // Writes what nghttp2 has to send, in chunks of up to 64 KiB, until the socket takes no more;
  // false when the connection is done with.
  bool send(Connection& connection) {
    if (!connection.pending.empty()) {
      const ssize_t n =
          ::send(connection.fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) connection.pending.consume(static_cast<std::size_t>(n));
      if (!connection.pending.empty()) return watchOutput(connection, true);
    }
    for (;;) {
      output_.clear();
      while (output_.size() < kOutputChunk) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(connection.session, &data);
        if (n < 0) return false;
        if (n == 0) break;
        output_.append(data, static_cast<std::size_t>(n));
      }
      if (output_.empty()) break;
      const ssize_t n = ::send(connection.fd, output_.data(), output_.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (taken < output_.size()) {
        connection.pending.append(output_.data() + taken, output_.size() - taken);
        return watchOutput(connection, true);
      }
    }
    if (!watchOutput(connection, false)) return false;
    return nghttp2_session_want_read(connection.session) != 0 ||
           nghttp2_session_want_write(connection.session) != 0;
  }

  bool watchOutput(Connection& connection, bool on) {
    if (connection.watchingOutput == on) return true;
    connection.watchingOutput = on;
    epoll_event event{.events = EPOLLIN | (on ? EPOLLOUT : 0u), .data = {.ptr = &connection}};
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event) == 0;
  }

  Stream& takeStream(Connection& connection) {
    std::unique_ptr<Stream> stream;
    if (spares_.empty()) {
      stream = std::make_unique<Stream>();
    } else {
      stream = std::move(spares_.back());
      spares_.pop_back();
    }
    Stream& taken = *stream.release();
    taken.connection = &connection;
    taken.next = connection.streams;
    if (connection.streams != nullptr) connection.streams->previous = &taken;
    connection.streams = &taken;
    return taken;
  }

  void releaseStream(Stream& stream) {
    Connection& connection = *stream.connection;
    if (stream.previous != nullptr) {
      stream.previous->next = stream.next;
    } else {
      connection.streams = stream.next;
    }
    if (stream.next != nullptr) stream.next->previous = stream.previous;
    stream.previous = stream.next = nullptr;
    stream.connection = nullptr;
    stream.method = Method::unknown;
    stream.answered = false;
    stream.request.clear();
    stream.answer.clear();
    stream.sending = nullptr;
    stream.left = 0;
    keepLarge(stream.request);
    keepLarge(stream.answer);
    spares_.emplace_back(&stream);
  }

  // The request is complete: its answer, and before it a tool call's audit line.
  int answer(Connection& connection, Stream& stream, std::int32_t streamId) {
    stream.answered = true;
    std::string_view message;
    if (const std::string_view data = stream.request.view(); data.size() >= kPrefix) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
      const std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                                 (std::size_t{p[3]} << 8) | std::size_t{p[4]};
      message = data.substr(kPrefix, length);
    }
    std::string_view frame;
    switch (stream.method) {
      case Method::getMetadata:
        frame = metadata_;
        break;
      case Method::getCapabilities:
        frame = capabilities_;
        break;
      case Method::handleRequest: {
        makeRoom(stream.answer, answerRoom(message));
        protocol::HTTPRequest request;
        if (!passRequest(message, stream.answer, request)) return fail(connection, streamId, "13");
        if (const std::string_view tool = plugin::requestTool(&request); !tool.empty()) {
          line_.clear();
          lines_.encode(tool, line_);
          [[maybe_unused]] const ssize_t written = ::write(2, line_.data(), line_.size());
        }
        writePrefix(stream.answer, kMessageAt);
        frame = stream.answer.view().substr(kMessageAt - kPrefix);
        break;
      }
      case Method::handleResponse: {
        makeRoom(stream.answer, answerRoom(message));
        const std::optional<std::size_t> status = passResponse(message, stream.answer);
        if (!status) return fail(connection, streamId, "13");
        const std::size_t at = kMessageAt - *status;
        writePrefix(stream.answer, at);
        frame = stream.answer.view().substr(at - kPrefix);
        break;
      }
      case Method::unknown:
        return fail(connection, streamId, "12");
      default:  // Configure, Stop, CheckHealth, CheckReady
        frame = empty_;
        break;
    }
    stream.sending = frame.data();
    stream.left = frame.size();
    const nghttp2_data_provider provider{.source = {.ptr = &stream}, .read_callback = readAnswer};
    return nghttp2_submit_response(connection.session, streamId, kAnswerHeaders.data(),
                                   kAnswerHeaders.size(), &provider);
  }

  // Trailers-only: the status in the one header block that ends the stream.
  static int fail(Connection& connection, std::int32_t streamId, std::string_view code) {
    const std::array<nghttp2_nv, 3> fields{
        {kAnswerHeaders[0], kAnswerHeaders[1], field("grpc-status", code)}};
    return nghttp2_submit_response(connection.session, streamId, fields.data(), fields.size(),
                                   nullptr);
  }

  static Connection& owner(void* user) { return *static_cast<Connection*>(user); }

  static Stream* streamOf(nghttp2_session* session, std::int32_t streamId) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, streamId));
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Connection& connection = owner(user);
    Stream& stream = connection.server->takeStream(connection);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, &stream);
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                      std::size_t valueLength, std::uint8_t /*flags*/, void* /*user*/) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), nameLength) != ":path") return 0;
    if (Stream* stream = streamOf(session, frame->hd.stream_id)) {
      stream->method =
          methodOf(std::string_view(reinterpret_cast<const char*>(value), valueLength));
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, std::uint8_t /*flags*/, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t length, void* user) {
    Stream* stream = streamOf(session, streamId);
    if (stream == nullptr) return 0;
    Buffer& request = stream->request;
    if (request.size() < kPrefix && request.size() + length >= kPrefix) {
      // The prefix is complete with this chunk: room for the whole message at once.
      std::array<std::uint8_t, kPrefix> prefix{};
      const std::size_t have = request.size();
      std::memcpy(prefix.data(), request.data(), have);
      std::memcpy(prefix.data() + have, data, kPrefix - have);
      const std::size_t announced = (std::size_t{prefix[1]} << 24) |
                                    (std::size_t{prefix[2]} << 16) | (std::size_t{prefix[3]} << 8) |
                                    std::size_t{prefix[4]};
      owner(user).server->makeRoom(request, kPrefix + std::min(announced, kLargestReserve));
    }
    request.append(data, length);
    return 0;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Stream* stream = streamOf(session, frame->hd.stream_id);
    if (stream == nullptr || stream->answered) return 0;
    Connection& connection = owner(user);
    return connection.server->answer(connection, *stream, frame->hd.stream_id) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int onStreamClose(nghttp2_session* session, std::int32_t streamId,
                           std::uint32_t /*errorCode*/, void* user) {
    if (Stream* stream = streamOf(session, streamId)) owner(user).server->releaseStream(*stream);
    return 0;
  }

  static ssize_t readAnswer(nghttp2_session* session, std::int32_t streamId, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void* /*user*/) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.left);
    std::memcpy(buf, stream.sending, n);
    stream.sending += n;
    stream.left -= n;
    if (stream.left == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      if (nghttp2_submit_trailer(session, streamId, kOkTrailers.data(), kOkTrailers.size()) != 0)
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(n);
  }

  // A message announced larger than this grows as its bytes come.
  static constexpr std::size_t kLargestReserve = std::size_t{64} << 20;
  // Buffers of large calls kept for the next ones: enough for the benches' large-message runs
  // (-c 4 -m 2, a request and an answer each) never to allocate, not so many that 128 calls of
  // 4 MiB at once leave a gigabyte behind. A spare stream keeps only its small buffers.
  static constexpr std::size_t kKeptLargeBuffers = 16;
  static constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;
  static constexpr std::size_t kLargeSlack = std::size_t{64} << 10;

  void keepLarge(Buffer& buffer) {
    if (buffer.capacity() <= kLargeBuffer) return;
    if (largeBuffers_.size() < kKeptLargeBuffers) {
      largeBuffers_.emplace_back();
      largeBuffers_.back().swap(buffer);
    } else {
      buffer.release();
    }
  }

  // Room for `size` bytes in `buffer`, which holds a gRPC prefix at most: a kept large buffer
  // where one is big enough. A new large one is made a whole number of MiB with 64 KiB to spare
  // at least, so that a call a little longer than the one before (a tool call's path) finds the
  // kept buffers too; the pages it does not fill are never touched.
  void makeRoom(Buffer& buffer, std::size_t size) {
    if (size <= buffer.capacity()) return;
    if (size <= kLargeBuffer) return buffer.reserve(size);
    for (Buffer& kept : largeBuffers_) {
      if (kept.capacity() < size) continue;
      kept.clear();
      kept.append(buffer.view());
      buffer.swap(kept);
      kept.swap(largeBuffers_.back());
      largeBuffers_.pop_back();
      return;
    }
    buffer.reserve(((size + kLargeSlack) / kLargeBuffer + 1) * kLargeBuffer);
  }

  const int listener_;
  const int signals_;
  const bool tcp_;
  int epoll_ = -1;
  FreeLists memory_;
  nghttp2_session_callbacks* callbacks_ = nullptr;
  nghttp2_option* option_ = nullptr;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Stream>> spares_;
  std::vector<Buffer> largeBuffers_;
  Buffer readBuffer_;
  Buffer output_;
  const plugin::ToolRequestLines lines_;
  std::string line_;
  const std::string metadata_;
  const std::string capabilities_;
  const std::string empty_;
};

// ---- start-up --------------------------------------------------------------------------------

struct Arguments {
  std::string network = "unix";
  std::string address;
};

// --network and --address, with one or two dashes, the value after '=' or as the next argument.
std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (!flag.starts_with('-')) return std::nullopt;
    flag.remove_prefix(flag.starts_with("--") ? 2 : 1);
    std::string_view value;
    if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    if (flag == "network") {
      arguments.network = value;
    } else if (flag == "address") {
      arguments.address = value;
    } else {
      return std::nullopt;
    }
  }
  if (arguments.address.empty() || (arguments.network != "unix" && arguments.network != "tcp"))
    return std::nullopt;
  return arguments;
}

int listenOn(const sockaddr* address, socklen_t length, bool reuse) {
  const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, address, length) != 0 || listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A path, or "@name" for an abstract name.
int listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path.starts_with('@')) address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (path.starts_with('@') ? 0 : 1));
  return listenOn(reinterpret_cast<const sockaddr*>(&address), length, false);
}

// host:port, an IPv6 host in brackets, an empty host for every address.
int listenTcp(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0)
    return -1;
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next)
    fd = listenOn(a->ai_addr, a->ai_addrlen, true);
  freeaddrinfo(found);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments) {
    (void)std::fputs("usage: floor_server --network unix|tcp --address ADDR\n", stderr);
    return 2;
  }
  // As many connections as the system allows (the benches open a thousand idle ones).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  // Blocks of 1 MiB and more come from mmap and go back when freed (no threshold that rises as
  // they are freed): large calls beyond the buffers the spare streams keep leave no heap behind.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // SIGINT and SIGTERM arrive through the loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  (void)std::signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c): a broken standard error

  const bool tcp = arguments->network == "tcp";
  const int listener = tcp ? listenTcp(arguments->address) : listenUnix(arguments->address);
  if (listener < 0 || signals < 0) {
    (void)std::fputs("floor_server: cannot listen\n", stderr);
    return 1;
  }
  bool stopped = false;
  {
    Server server(listener, signals, tcp);
    stopped = server.run();
  }
  ::close(listener);
  if (!tcp && !arguments->address.starts_with('@')) ::unlink(arguments->address.c_str());
  if (!stopped) (void)std::fputs("floor_server: serving failed\n", stderr);
  return stopped ? 0 : 1;
}
