/*
 * Refuses to serve a non-loopback host without a token, then assembles guards, routes and
 * transport; binding, serving and stopping are left to the transport.
 */
#include "ostra/api/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "ostra/api/routes.h"
#include "ostra/api/transport.h"
#include "ostra/core/errors.h"

namespace ostra::api {

bool is_loopback_host(const std::string& host) {
  std::string h = host;
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (h == "localhost") return true;
  // "[::1]" becomes "::1", since inet_pton takes no brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  // Names are not resolved, so any other than "localhost" needs a token.
  return false;
}

void check_exposure(const ServerOptions& options) {
  if (options.token.empty() && !is_loopback_host(options.host))
    throw ValueError("refusing to serve on " + options.host +
                     " without a token: other machines could run the line. Set a token with "
                     "--token or OSTRA_TOKEN, or serve on 127.0.0.1");
}

Server::Server(AppContext& context, ServerOptions options) : options_(std::move(options)) {
  // Reads options_, because the parameter has been moved from.
  check_exposure(options_);
  side_ = make_request_side(GuardOptions{options_.token, options_.log_polling, is_loopback_host(options_.host)});
  mount_routes(router_, context);
  transport_ = std::make_unique<Transport>(*side_, router_);
}

// The transport was built on side_ and router_, so it goes before them.
Server::~Server() { transport_.reset(); }

int Server::bind() { return transport_->bind(options_.host, options_.port); }

bool Server::serve() { return transport_->run(); }

void Server::stop() { transport_->stop(); }

}  // namespace ostra::api
