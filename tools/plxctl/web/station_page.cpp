#include "station_page.h"

#include <chrono>
#include <ostream>
#include <system_error>
#include <thread>

#include "collected_output.h"
#include "page_assets.h"

namespace plxctl {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr size_t kNonceBytes = 16;
constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusMisdirected = 421;
constexpr int kStatusBadGateway = 502;
// A stream waits this long for a record at a time, so that it sees the
// page stopping; after kHeartbeatWaits waits without one it sends a comment,
// whose failed write ends the stream of a reader that has gone.
constexpr auto kStreamWait = std::chrono::milliseconds(250);
constexpr unsigned kHeartbeatWaits = 40;
constexpr char kJson[] = "application/json";

std::string Dump(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

json ErrorRecord(const std::string& what, const std::string& message) {
  return {{"error", {{"what", what}, {"message", message}}}};
}

void Reply(Response& response, int status, const json& document) {
  response.status = status;
  response.set_content(Dump(document), kJson);
}

std::optional<uint64_t> Sequence(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// What a command printed, as plxctl prints it; a command that printed no
// JSON (it cannot start, say) gets an error record with what it said.
json CommandRecord(const std::vector<std::string>& args, int status, const CollectedOutput& out) {
  json record = json::parse(out.OutText(), nullptr, false);
  if (!record.is_discarded() && record.is_object()) return record;
  std::string said = out.ErrText();
  if (said.empty()) said = "exit status " + std::to_string(status) + " and no output";
  return ErrorRecord(args.front(), said);
}

}  // namespace

StationPage::StationPage(StationBackend& backend, std::string address, std::ostream& warnings)
    : backend_(backend), address_(std::move(address)), warnings_(warnings) {}

StationPage::~StationPage() { Stop(); }

bool StationPage::ParseAddress(std::string& error) {
  const size_t colon = address_.rfind(':');
  const std::optional<uint64_t> port =
      colon == std::string::npos ? std::nullopt : Sequence(address_.substr(colon + 1));
  if (!port || *port > 65535) {
    error = "'" + address_ + "' is not HOST:PORT (e.g. 127.0.0.1:8080)";
    return false;
  }
  host_ = address_.substr(0, colon);
  if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  port_ = static_cast<int>(*port);
  // The Host header has to name the page: a wildcard is no name a browser
  // would send.
  if (PageAccess::IsWildcard(host_)) {
    error = "'" + address_ + "': give the address the page is visited at, not a wildcard";
    return false;
  }
  return true;
}

std::optional<std::string> StationPage::Start(std::string& error) {
  if (!ParseAddress(error)) return std::nullopt;
  std::string token = PageAccess::RandomHex(PageAccess::kTokenBytes);
  if (token.empty()) {
    error = "the system's random source failed: no token for the page";
    return std::nullopt;
  }
  server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_.set_payload_max_length(kMaxBody);
  const bool bound = port_ == 0 ? (port_ = server_.bind_to_any_port(host_)) > 0
                                : server_.bind_to_port(host_, port_);
  if (!bound) {
    error = "cannot listen on " + address_;
    return std::nullopt;
  }
  if (!PageAccess::IsLoopback(host_)) {
    warnings_ << "plxctl: warning: the station page on " << address_
              << " can be reached from other machines: whoever has its address with the "
                 "token can run commands on the phones\n";
  }
  access_ = std::make_unique<PageAccess>(host_, port_, std::move(token));
  Route();
  serving_ = std::thread([this] {
    server_.listen_after_bind();
    served_ = true;
  });
  // Stop() stops only a server that runs.
  while (!server_.is_running() && !served_) std::this_thread::yield();
  if (!server_.is_running()) {
    serving_.join();
    error = "cannot serve on " + address_;
    return std::nullopt;
  }
  return "http://" + access_->Authority() + "/?token=" + access_->Token();
}

void StationPage::Stop() {
  if (!serving_.joinable()) return;
  stopping_ = true;
  server_.stop();
  serving_.join();
}

void StationPage::Route() {
  server_.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Cache-Control", "no-store"},
                               {"Referrer-Policy", "no-referrer"}});
  server_.set_pre_routing_handler(
      [this](const Request& request, Response& response) { return Admit(request, response); });
  server_.Get("/", [this](const Request&, Response& response) { Page(response); });
  server_.Get("/api/phones", [this](const Request&, Response& response) {
    Command({"list", "--all", "--json"}, response);
  });
  server_.Get("/api/tree", [this](const Request&, Response& response) {
    Command({"tree", "--json"}, response);
  });
  server_.Get("/api/events",
              [this](const Request& request, Response& response) { Events(request, response); });
  server_.Get("/api/stream",
              [this](const Request& request, Response& response) { Stream(request, response); });
  server_.Post("/api/run", [this](const Request& request, Response& response) {
    OnPhones(PhoneRequest::Kind::kRun, request, response);
  });
  server_.Post("/api/switch", [this](const Request& request, Response& response) {
    OnPhones(PhoneRequest::Kind::kSwitch, request, response);
  });
}

// A refusal says nothing more than its status.
HandlerResponse StationPage::Admit(const Request& request, Response& response) {
  switch (access_->Check(request)) {
    case PageAccess::Verdict::kAllowed:
      return HandlerResponse::Unhandled;
    case PageAccess::Verdict::kMisdirected:
      response.status = kStatusMisdirected;
      break;
    case PageAccess::Verdict::kForbidden:
      response.status = kStatusForbidden;
      break;
    case PageAccess::Verdict::kUnauthorized:
      response.status = kStatusUnauthorized;
      response.set_header("WWW-Authenticate", "Bearer");
      break;
  }
  return HandlerResponse::Handled;
}

// The page's script and style are in the page itself, allowed by a nonce
// of this response alone: nothing else runs, nothing is fetched from
// elsewhere.
void StationPage::Page(Response& response) {
  const std::string nonce = PageAccess::RandomHex(kNonceBytes);
  response.headers.erase("Content-Security-Policy");
  response.set_header("Content-Security-Policy", "default-src 'self'; script-src 'nonce-" + nonce +
                                                     "'; style-src 'nonce-" + nonce + "'");
  response.set_content(PageAssets::Html(nonce), "text/html; charset=utf-8");
}

void StationPage::Command(const std::vector<std::string>& args, Response& response) {
  CollectedOutput out;
  const int status = backend_.Run(args, out);
  const json record = CommandRecord(args, status, out);
  Reply(response, status == 0 && !record.contains("error") ? kStatusOk : kStatusBadGateway, record);
}

void StationPage::Events(const Request& request, Response& response) {
  const std::optional<uint64_t> since =
      request.has_param("since") ? Sequence(request.get_param_value("since")) : uint64_t{0};
  if (!since) {
    Reply(response, kStatusBadRequest, ErrorRecord("events", "since must be a sequence number"));
    return;
  }
  EventHistory& history = backend_.History();
  json events = json::array();
  for (const HistoryEntry& entry : history.Since(*since, kEventsPerReply)) {
    events.push_back(entry.record);
  }
  Reply(response, kStatusOk,
        {{"oldest", history.Oldest()}, {"last", history.Last()}, {"events", events}});
}

// Without Last-Event-ID a stream begins with the next record: what came
// before is /api/events'.
void StationPage::Stream(const Request& request, Response& response) {
  std::optional<uint64_t> after = backend_.History().Last();
  if (request.has_header("Last-Event-ID"))
    after = Sequence(request.get_header_value("Last-Event-ID"));
  if (!after) {
    Reply(response, kStatusBadRequest,
          ErrorRecord("stream", "Last-Event-ID must be a sequence number"));
    return;
  }
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, last = *after, idle = 0u](size_t, httplib::DataSink& sink) mutable {
        return Pump(last, idle, sink);
      });
}

bool StationPage::Pump(uint64_t& after, unsigned& idle, httplib::DataSink& sink) {
  EventHistory& history = backend_.History();
  if (stopping_ || history.Closed()) {
    sink.done();
    return true;
  }
  if (!history.WaitAfter(after, std::chrono::steady_clock::now() + kStreamWait)) {
    if (++idle < kHeartbeatWaits) return true;
    idle = 0;
    return sink.write(":\n\n", 3);
  }
  idle = 0;
  for (const HistoryEntry& entry : history.Since(after, kEventsPerReply)) {
    const std::string event =
        "id: " + std::to_string(entry.sequence) + "\ndata: " + Dump(entry.record) + "\n\n";
    if (!sink.write(event.data(), event.size())) return false;
    after = entry.sequence;
  }
  return true;
}

// Every phone's command at once, each on a thread of its own; the reply
// once all have finished, in the order of the request's phones.
void StationPage::OnPhones(PhoneRequest::Kind kind, const Request& request, Response& response) {
  std::string error;
  const std::optional<PhoneRequest> parsed = PhoneRequest::Parse(kind, request.body, error);
  if (!parsed) {
    Reply(response, kStatusBadRequest, ErrorRecord("request", error));
    return;
  }
  const std::vector<uint16_t>& phones = parsed->Phones();
  std::vector<json> records(phones.size());
  const auto runOn = [&](size_t i) {
    const std::vector<std::string> args = parsed->Args(phones[i]);
    CollectedOutput out;
    const int status = backend_.Run(args, out);
    records[i] = CommandRecord(args, status, out);
    if (!records[i].contains("id")) records[i]["id"] = phones[i];
  };
  std::vector<std::thread> threads;
  threads.reserve(phones.size());
  for (size_t i = 0; i < phones.size(); ++i) {
    // Where no thread can be made (the system's limit), the phone's command
    // runs here: a thread left joinable would end the service.
    try {
      threads.emplace_back(runOn, i);
    } catch (const std::system_error&) {
      runOn(i);
    }
  }
  for (std::thread& thread : threads) thread.join();
  Reply(response, kStatusOk, json(records));
}

}  // namespace plxctl
