/*
 * Registers handlers twice, by service and method name and by whole path; adding a method again
 * replaces its handler in both.
 */
#include "rpc/grpc/method_table.h"

#include <utility>

namespace rpc {

void MethodTable::add(Service service) {
  auto& methods = services_[service.name];
  for (auto& method : service.methods) {
    // Built before the method's name is moved from to make the map's key.
    const std::string path = "/" + service.name + "/" + method.name;
    auto& handler = methods[std::move(method.name)];
    handler = std::move(method.handler);
    paths_[path] = &handler;
  }
}

MethodTable::Lookup MethodTable::find(std::string_view service, std::string_view method) const {
  const auto found = services_.find(service);
  if (found == services_.end()) return {};
  const auto handler = found->second.find(method);
  if (handler == found->second.end()) return {.serviceFound = true};
  return {.serviceFound = true, .handler = &handler->second};
}

}  // namespace rpc
