// PanelServer.cpp - the live test panel over HTTP (cpp-httplib).
// The guard, the routes, the event stream.
#include "PanelServer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "CardPanel.h"
#include "Driver.h"
#include "EventHub.h"
#include "HttpGate.h"
#include "PageFiles.h"
#include "UiThread.h"

namespace Tool::Panel {

using Platform::TError;
using Platform::TErrorKind;
using TJson = nlohmann::ordered_json;

namespace {

constexpr const char* SessionTokenHeader = "X-Dravik-Token";
constexpr const char* SessionTokenPlaceholder = "@SESSION_TOKEN@";
constexpr const char* JsonType = "application/json";
// The fleet's page in the table of page files; served as "/" with --broker.
constexpr const char* FleetPagePath = "/fleet";

// Connections beyond the event clients, for the page, the API and keep-alive connections.
constexpr std::size_t SpareConnections = 16;
// The kernel's send buffer of each connection: small, so that a client that stops reading is
// noticed after a second of events, not after megabytes of them.
constexpr int SendBufferBytes = 64 * 1024;

// dump() throws on text that is not valid UTF-8; the exception handler set in Start then answers
// 500.
void Reply(httplib::Response& response, int status, const TJson& body) {
  response.status = status;
  response.set_content(body.dump(), JsonType);
}

// The guard refuses a POST before its body is read, so the header asks the client to open a new
// connection for its next request rather than go on behind unread bytes.
void Refuse(httplib::Response& response, int status, const std::string& error) {
  TJson body;
  body["error"] = error;
  Reply(response, status, body);
  response.set_header("Connection", "close");
}

// The fields of a request's JSON body, checked one by one; the first bad one is kept and
// named in the answer. Every field must be one the route knows.
class TBody {
public:
  explicit TBody(const std::string& text) {
    // An empty body counts as {}, so a route without required fields, such as /api/save, can be
    // posted with no body at all.
    if (text.empty()) {
      FJson = TJson::object();
      return;
    }
    // With exceptions off, a syntax error gives a discarded value instead of a throw, and the
    // client gets a 400 with the reason.
    FJson = TJson::parse(text, nullptr, false);
    if (FJson.is_discarded() || !FJson.is_object()) Fail("", "the body is not a JSON object");
  }

  // Only looks: the name is not recorded as known, so a field found here must still be read by
  // Integer, Boolean or Number before NoOtherFields, or it is refused as unknown.
  bool Has(const char* name) const { return FJson.is_object() && FJson.contains(name); }

  // Returns the field as an int within low..high. After any failure, here or earlier, it returns
  // 0, which means nothing: callers test Failed() before they use what they read. The bounds must
  // fit an int, and low must not be above 0, because an unsigned value is compared with high
  // alone.
  int Integer(const char* name, long long low, long long high) {
    Known(name);
    if (Failed()) return 0;
    if (!FJson.contains(name)) return Fail(name, std::string("'") + name + "' is missing"), 0;
    // FJson is not const here, so [] would insert a null for a missing key; the contains() test
    // above has to come first.
    const TJson& value = FJson[name];
    // The parser stores non-negative integers as unsigned. They are compared as such, because
    // 18446744073709551615 read as a long long would turn into -1. A number written 3.0 is a float
    // and is refused.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() ? value.get<unsigned long long>() > static_cast<unsigned long long>(high)
                                    : (value.get<long long>() < low || value.get<long long>() > high))) {
      Fail(name, std::string("'") + name + "' must be an integer from " + std::to_string(low) + " to " +
                     std::to_string(high));
      return 0;
    }
    return static_cast<int>(value.get<long long>());
  }

  // Takes JSON true and false only; 0, 1 and "true" are refused.
  bool Boolean(const char* name) {
    Known(name);
    if (Failed()) return false;
    if (!FJson.contains(name)) return Fail(name, std::string("'") + name + "' is missing"), false;
    if (!FJson[name].is_boolean()) return Fail(name, std::string("'") + name + "' must be true or false"), false;
    return FJson[name].get<bool>();
  }

  // Takes 5 as well as 5.0 and checks no range. The result is finite: JSON has no NaN or infinity,
  // and a literal such as 1e999 already fails the parse.
  double Number(const char* name) {
    Known(name);
    if (Failed()) return 0.0;
    if (!FJson.contains(name)) return Fail(name, std::string("'") + name + "' is missing"), 0.0;
    const TJson& value = FJson[name];
    if (!value.is_number()) return Fail(name, std::string("'") + name + "' must be a number of volts"), 0.0;
    return value.get<double>();
  }

  std::string Text(const char* name) {
    Known(name);
    if (Failed()) return "";
    if (!FJson.contains(name)) return Fail(name, std::string("'") + name + "' is missing"), "";
    const TJson& value = FJson[name];
    if (!value.is_string() || value.get<std::string>().empty() || value.get<std::string>().size() > 64)
      return Fail(name, std::string("'") + name + "' must be a text of 1 to 64 characters"), "";
    return value.get<std::string>();
  }

  TJson Any(const char* name) {
    Known(name);
    if (Failed()) return nullptr;
    if (!FJson.contains(name)) return Fail(name, std::string("'") + name + "' is missing"), nullptr;
    return FJson[name];
  }

  // Fails on any field no reader asked for, so that a misspelt name is not ignored.
  void NoOtherFields() {
    // Call this after the last reader, since FKnown holds just the names asked for so far. An
    // earlier failure stays the one reported.
    if (Failed()) return;
    for (const auto& item : FJson.items()) {
      bool known = false;
      for (const std::string& name : FKnown) known = known || name == item.key();
      if (!known) return Fail(item.key(), "unknown field '" + item.key() + "'");
    }
  }

  void Fail(const std::string& field, const std::string& error) {
    // The first failure wins, so the order in which a route reads its fields decides which error
    // the client sees.
    if (Failed()) return;
    FField = field;
    FError = error;
  }
  // The error text doubles as the flag, so Fail must be given a text that is not empty.
  bool Failed() const { return !FError.empty(); }

  // 400, naming the field (null when the body itself is bad).
  void Answer(httplib::Response& response) const {
    TJson body;
    body["error"] = FError;
    body["field"] = FField.empty() ? TJson(nullptr) : TJson(FField);
    Reply(response, 400, body);
  }

private:
  void Known(const char* name) { FKnown.emplace_back(name); }

  TJson FJson;
  std::vector<std::string> FKnown;
  std::string FField, FError;
};

// Every event client holds a worker for as long as it follows the stream; the page and the API
// have workers of their own beside them.
THttpLimits Limits(const TServeOptions& options) {
  THttpLimits limits;
  limits.Workers = options.MaxEventClients + SpareConnections;
  limits.MaxBodyBytes = 64 * 1024;
  return limits;
}

// The path must match exactly, case included; null when the table has no such file.
const TPageFile* FindPageFile(const std::string& path) {
  for (std::size_t i = 0; i < PageFileCount; ++i)
    if (path == PageFiles[i].Path) return &PageFiles[i];
  return nullptr;
}

// A copy, which Start can edit to insert the session token; the length comes from Size, not from a
// terminating zero.
std::string PageText(const TPageFile& file) {
  return std::string(reinterpret_cast<const char*>(file.Data), file.Size);
}

}  // namespace

Platform::TStatus CheckAccessToken(const std::string& token) {
  if (token.size() < 16 || token.size() > 256)
    return TError(TErrorKind::Invalid, "--token: 16 to 256 characters, not " + std::to_string(token.size()));
  // Url() appends the token unescaped and AccessGranted cuts the cookie header at ';', so a
  // character such as '&', '%', '+' or ';' would break the token on its way.
  for (const char c : token) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
    if (!allowed) return TError(TErrorKind::Invalid, "--token: only letters, digits and - . _ ~");
  }
  return {};
}

// The token's form is checked even on loopback, where the token is optional, so a bad one is
// reported rather than ignored.
Platform::TStatus CheckServeOptions(const TServeOptions& options) {
  if (options.AccessToken) KM_TRY(CheckAccessToken(*options.AccessToken));
  if (!options.Listen.Loopback && !options.AccessToken)
    return TError(TErrorKind::Refused, "--listen " + options.Listen.Authority(options.Listen.Port) +
                                           " is beyond loopback: every machine that reaches it could set the "
                                           "cards' outputs; give --token SECRET as well");
  return {};
}

struct TPanelServer::TImpl {
  TServeOptions Options;
  TEventHub Hub;
  std::unique_ptr<TCardPanel> Cards;  // on the user-interface thread only
  std::unique_ptr<TFleetPanel> Fleet; // instead of the cards, with --broker; thread-safe
  std::uint64_t FleetSent = 0;        // on the user-interface thread: the changes sent so far
  std::uint64_t FleetEventsSent = 0;
  TUiThread Ui;
  TGatedServer Http;
  // Null until Start knows the bound port; set before the listener thread starts and not changed
  // afterwards, so handlers read it without a lock.
  std::unique_ptr<TRequestGuard> Guard;
  std::string IndexPage;  // with the session token in it
  std::uint16_t Port = 0;
  std::thread Listener;
  // Makes a second Stop do nothing, as when the destructor follows an explicit call. A plain bool:
  // Stop is not meant to be called from two threads at once.
  bool Stopped = false;

  TImpl(const TServeOptions& options, std::unique_ptr<TFleetPanel> fleet)
      : Options(options),
        Hub(options.MaxEventClients, options.EventQueueLimit),
        Fleet(std::move(fleet)),
        Ui({[this] {
              if (!Options.Fleet) Cards = std::make_unique<TCardPanel>();
            },
            [this] { Tick(); }, [this] { Cards.reset(); }},
           options.EventPeriod),
        Http(Limits(options)) {}

  // The card panel's state and the server's own: how many follow the event stream, and how
  // many were dropped for falling behind.
  TJson State() const {
    TJson state = Cards->State();
    state["Server"] = {{"EventClients", Hub.ClientCount()}, {"DroppedClients", Hub.DroppedCount()}};
    return state;
  }

  // On the user-interface thread: the lamps follow RunFlag; the clients get the state, or for
  // the fleet what changed since the tick before.
  void Tick() {
    if (Fleet != nullptr) return FleetTick();
    if (Cards == nullptr) return;
    Cards->Sample();
    if (Hub.ClientCount() == 0) return;
    auto event = std::make_shared<std::string>("data: ");
    *event += State().dump();
    *event += "\n\n";
    Hub.Publish(std::move(event));
  }

  void FleetTick() {
    if (Hub.ClientCount() == 0) {
      // A client that comes reads the whole state first; the changes start from then.
      FleetSent = Fleet->ChangeCount();
      return;
    }
    TJson changes = Fleet->Changes(FleetSent, FleetEventsSent);
    if (changes.is_null()) return;
    FleetSent = changes["Fleet"]["Change"].get<std::uint64_t>();
    FleetEventsSent = changes["Fleet"]["EventChange"].get<std::uint64_t>();
    auto event = std::make_shared<std::string>("data: ");
    *event += changes.dump(-1, ' ', false, TJson::error_handler_t::replace);
    *event += "\n\n";
    Hub.Publish(std::move(event));
  }

  // Runs `work` on the user-interface thread and answers with the new state.
  template <typename F>
  void Change(httplib::Response& response, F work) {
    auto state = Ui.Invoke([&] {
      work(*Cards);
      return State();
    });
    if (!state) return Refuse(response, 503, state.Error().Describe());
    Reply(response, 200, *state);
  }

  // The same for a change of one card: refused, naming the card, when the driver does not
  // serve it (TCardPanel::Refusal), checked on the user-interface thread before the work.
  template <typename F>
  void ChangeCard(httplib::Response& response, int card, F work) {
    auto answer = Ui.Invoke([&]() -> std::pair<std::string, TJson> {
      if (std::string refusal = Cards->Refusal(card); !refusal.empty()) return {refusal, TJson()};
      work(*Cards);
      return {"", State()};
    });
    if (!answer) return Refuse(response, 503, answer.Error().Describe());
    if (!answer->first.empty()) return RefuseCard(response, answer->first);
    Reply(response, 200, answer->second);
  }

  // The same JSON shape as TBody::Answer, so the page can treat a refused card like a bad field.
  static void RefuseCard(httplib::Response& response, const std::string& refusal) {
    TJson body;
    body["error"] = refusal;
    body["field"] = "card";
    Reply(response, 400, body);
  }

  bool Guarded(const httplib::Request& request, httplib::Response& response);
  // Changes are POST only: a GET of one of them is told so.
  void ChangesArePosts(std::initializer_list<const char*> paths) {
    for (const char* path : paths)
      Http.Get(path, [](const httplib::Request&, httplib::Response& response) {
        Refuse(response, 405, "a change is a POST");
        response.set_header("Allow", "POST");
      });
  }
  void PageRoutes();
  void Routes();
  void FleetRoutes();
};

bool TPanelServer::TImpl::Guarded(const httplib::Request& request, httplib::Response& response) {
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    Refuse(response, 405, "method " + request.method + " is not served");
    response.set_header("Allow", "GET, HEAD, POST");
    return true;
  }
  const std::string host = request.get_header_value("Host");
  if (!Guard->HostAllowed(host)) {
    Refuse(response, 403, "Host '" + host + "' is not this panel's address");
    return true;
  }
  // Before anything of the panel is shown: the page holds the session token that changes need.
  const bool openingWithToken =
      request.path == "/" && request.has_param("token") && Guard->AccessTokenValid(request.get_param_value("token"));
  if (!openingWithToken &&
      !Guard->AccessGranted(request.get_header_value("Cookie"), request.get_header_value("Authorization"))) {
    Refuse(response, 403, "this panel needs its access token: open the address it printed at start");
    return true;
  }
  if (request.method == "POST") {
    if (!Guard->OriginAllowed(request.get_header_value("Origin"), host)) {
      Refuse(response, 403, "Origin '" + request.get_header_value("Origin") + "' is not this panel's");
      return true;
    }
    if (!Guard->SessionTokenValid(request.get_header_value(SessionTokenHeader))) {
      Refuse(response, 403, std::string("a change needs the panel's session token in ") + SessionTokenHeader);
      return true;
    }
  }
  return false;
}

void TPanelServer::TImpl::PageRoutes() {
  // The page.
  Http.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
    // Opened with the token: it is kept as a cookie, and the page takes it out of the address
    // (history.replaceState). Strict: a cookie is not kept apart by port, and a Lax one would
    // go along when a foreign site sends the browser to another port of this machine, where
    // another user may listen. The page is served at once, not after a redirect: a Strict
    // cookie would not go with a redirect from the start page of --open (a file, no site).
    if (request.has_param("token") && Guard->AccessTokenValid(request.get_param_value("token")))
      response.set_header("Set-Cookie", Guard->AccessCookie() + "=" + request.get_param_value("token") +
                                            "; Path=/; HttpOnly; SameSite=Strict");
    response.set_content(IndexPage, "text/html; charset=utf-8");
  });
  for (std::size_t i = 0; i < PageFileCount; ++i) {
    const TPageFile& file = PageFiles[i];
    if (std::string(file.Path) == "/" || std::string(file.Path) == FleetPagePath) continue;
    std::string pattern;
    for (const char* c = file.Path; *c != '\0'; ++c) {
      if (*c == '.') pattern += '\\';
      pattern += *c;
    }
    Http.Get(pattern, [&file](const httplib::Request&, httplib::Response& response) {
      response.set_content(reinterpret_cast<const char*>(file.Data), file.Size, file.ContentType);
    });
  }

  // The event stream: the state at every tick.
  Http.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
    std::shared_ptr<TEventClient> client = Hub.Connect();
    if (client == nullptr) return Refuse(response, 503, "too many clients of the event stream");
    auto started = std::make_shared<bool>(false);
    response.set_chunked_content_provider(
        "text/event-stream",
        [client, started](std::size_t, httplib::DataSink& sink) {
          if (!*started) {
            *started = true;
            static constexpr std::string_view retry = "retry: 1000\n\n";
            return sink.write(retry.data(), retry.size());
          }
          const TEventClient::TNext next = client->Next(std::chrono::milliseconds(250));
          switch (next.State) {
            case TEventClient::TState::Ended: return false;
            case TEventClient::TState::Idle: return true;
            case TEventClient::TState::Event: return sink.write(next.Event->data(), next.Event->size());
          }
          return false;
        },
        [client](bool) { client->Disconnect(); });
  });

}

void TPanelServer::TImpl::Routes() {
  PageRoutes();
  if (Fleet != nullptr) return FleetRoutes();
  // What the driver and the components show.
  Http.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
    auto status = Ui.Invoke([this] { return Cards->Status(); });
    if (!status) return Refuse(response, 503, status.Error().Describe());
    Reply(response, 200, *status);
  });
  Http.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
    auto state = Ui.Invoke([this] { return State(); });
    if (!state) return Refuse(response, 503, state.Error().Describe());
    Reply(response, 200, *state);
  });
  Http.Get("/api/lamp\\.png", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string text = request.get_param_value("card");
    if (text.size() != 1 || text[0] < '0' || text[0] >= '0' + TCardPanel::CardCount) {
      TJson body;
      body["error"] = "'card' must be 0 to 3";
      body["field"] = "card";
      return Reply(response, 400, body);
    }
    const int card = text[0] - '0';
    auto png = Ui.Invoke([this, card]() -> std::pair<std::string, Platform::TResult<std::string>> {
      if (std::string refusal = Cards->Refusal(card); !refusal.empty()) return {refusal, std::string()};
      return {"", Cards->LampPng(card)};
    });
    if (!png) return Refuse(response, 503, png.Error().Describe());
    if (!png->first.empty()) return RefuseCard(response, png->first);
    if (!png->second) return Refuse(response, 500, png->second.Error().Describe());
    response.set_content(std::move(png->second.Value()), "image/png");
  });

  // Changes, POST only.
  ChangesArePosts({"/api/active", "/api/ao", "/api/do", "/api/reset", "/api/settings", "/api/save"});

  Http.Post("/api/active", [this](const httplib::Request& request, httplib::Response& response) {
    TBody body(request.body);
    const int card = body.Integer("card", 0, TCardPanel::CardCount - 1);
    const bool active = body.Boolean("active");
    body.NoOtherFields();
    if (body.Failed()) return body.Answer(response);
    ChangeCard(response, card, [&](TCardPanel& cards) { cards.SetActive(card, active); });
  });
  Http.Post("/api/ao", [this](const httplib::Request& request, httplib::Response& response) {
    TBody body(request.body);
    const int card = body.Integer("card", 0, TCardPanel::CardCount - 1);
    const int channel = body.Integer("channel", 0, TCardPanel::ChannelCount - 1);
    const double volts = body.Number("volts");
    body.NoOtherFields();
    if (body.Failed()) return body.Answer(response);
    ChangeCard(response, card, [&](TCardPanel& cards) { cards.SetAnalogOut(card, channel, volts); });
  });
  Http.Post("/api/do", [this](const httplib::Request& request, httplib::Response& response) {
    TBody body(request.body);
    const int card = body.Integer("card", 0, TCardPanel::CardCount - 1);
    const int channel = body.Integer("channel", 0, TCardPanel::ChannelCount - 1);
    const bool on = body.Boolean("on");
    body.NoOtherFields();
    if (body.Failed()) return body.Answer(response);
    ChangeCard(response, card, [&](TCardPanel& cards) { cards.SetDigitalOut(card, channel, on); });
  });
  Http.Post("/api/reset", [this](const httplib::Request& request, httplib::Response& response) {
    TBody body(request.body);
    const int card = body.Integer("card", 0, TCardPanel::CardCount - 1);
    body.NoOtherFields();
    if (body.Failed()) return body.Answer(response);
    ChangeCard(response, card, [&](TCardPanel& cards) { cards.ResetCount(card); });
  });
  // {"card": 0, "channel": 3, "range": 1} sets a range code, {"card": 0, "DefOutput": 4660}
  // a default output word; one request may do both.
  Http.Post("/api/settings", [this](const httplib::Request& request, httplib::Response& response) {
    TBody body(request.body);
    const int card = body.Integer("card", 0, TCardPanel::CardCount - 1);
    const bool range = body.Has("range") || body.Has("channel");
    const bool word = body.Has("DefOutput");
    int channel = 0, code = 0, defOutput = 0;
    if (range) {
      channel = body.Integer("channel", 0, TCardPanel::ChannelCount - 1);
      code = body.Integer("range", 0, TCardPanel::RangeCodeCount - 1);
    }
    if (word) defOutput = body.Integer("DefOutput", 0, 0xFFFF);
    body.NoOtherFields();
    if (!body.Failed() && !range && !word) body.Fail("range", "give 'channel' and 'range', or 'DefOutput'");
    if (body.Failed()) return body.Answer(response);
    Change(response, [&](TCardPanel& cards) {
      if (range) cards.SetRangeCode(card, channel, static_cast<std::uint8_t>(code));
      if (word) cards.SetDefaultOutput(card, static_cast<std::uint16_t>(defOutput));
    });
  });
  Http.Post("/api/save", [this](const httplib::Request& request, httplib::Response& response) {
    TBody body(request.body);
    body.NoOtherFields();
    if (body.Failed()) return body.Answer(response);
    // A save refused (another program saved a value this panel changed too: 409) or one that
    // wrote nothing (the file cannot be read, locked or written: 500) is told, with why.
    auto state = Ui.Invoke([&]() -> std::pair<Platform::TStatus, TJson> {
      Platform::TStatus saved = Cards->Save();
      return {std::move(saved), State()};
    });
    if (!state) return Refuse(response, 503, state.Error().Describe());
    if (const Platform::TStatus& saved = state->first; !saved) {
      TJson refused = state->second;
      refused["error"] = saved.Error().Describe();
      return Reply(response, saved.Error().Kind == Platform::TErrorKind::Refused ? 409 : 500, refused);
    }
    Reply(response, 200, state->second);
  });
}

void TPanelServer::TImpl::FleetRoutes() {
  Http.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
    TJson state = Fleet->State();
    state["Server"] = {{"EventClients", Hub.ClientCount()}, {"DroppedClients", Hub.DroppedCount()}};
    response.status = 200;
    response.set_content(state.dump(-1, ' ', false, TJson::error_handler_t::replace), JsonType);
  });
  ChangesArePosts({"/api/write"});
  // {"group": "Lab", "node": "bench1", "device": "card0", "metric": "AO/03", "value": 2.5}: a DCMD.
  Http.Post("/api/write", [this](const httplib::Request& request, httplib::Response& response) {
    TBody body(request.body);
    const std::string group = body.Text("group");
    const std::string node = body.Text("node");
    const std::string device = body.Text("device");
    const std::string metric = body.Text("metric");
    const TJson value = body.Any("value");
    body.NoOtherFields();
    if (body.Failed()) return body.Answer(response);
    const Platform::TStatus status = Fleet->Write(group, node, device, metric, value);
    if (!status) {
      TJson answer;
      answer["error"] = status.Error().Message;
      answer["field"] = status.Error().Kind == TErrorKind::Invalid ? TJson("metric") : TJson(nullptr);
      const int code = status.Error().Kind == TErrorKind::Refused ? 403
                       : status.Error().Kind == TErrorKind::Invalid ? 400
                                                                    : 409;
      return Reply(response, code, answer);
    }
    Reply(response, 200, TJson{{"sent", true}});
  });
}

TPanelServer::TPanelServer(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}

TPanelServer::~TPanelServer() { Stop(); }

Platform::TResult<std::unique_ptr<TPanelServer>> TPanelServer::Start(const TServeOptions& options) {
  KM_TRY(CheckServeOptions(options));
  const std::string sessionToken = KM_TRY(MakeToken());
  // On loopback too: every user of the machine reaches loopback, and only the one who holds the
  // printed address may use the panel.
  TServeOptions withToken = options;
  if (!withToken.AccessToken) withToken.AccessToken = KM_TRY(MakeToken());
  std::unique_ptr<TFleetPanel> fleet;
  if (options.Fleet) fleet = KM_TRY(TFleetPanel::Start(*options.Fleet));
  auto impl = std::make_unique<TImpl>(withToken, std::move(fleet));
  TImpl& server = *impl;

  const TPageFile* index = FindPageFile(options.Fleet ? FleetPagePath : "/");
  if (index == nullptr) return TError(TErrorKind::NotFound, "the panel's page is not in the program");
  server.IndexPage = PageText(*index);
  const std::size_t at = server.IndexPage.find(SessionTokenPlaceholder);
  if (at == std::string::npos) return TError(TErrorKind::Format, "the panel's page has no place for its token");
  server.IndexPage.replace(at, std::string_view(SessionTokenPlaceholder).size(), sessionToken);

  TGatedServer& http = server.Http;
  http.set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Connections take the listening socket's send buffer.
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &SendBufferBytes, sizeof SendBufferBytes);
  });
  http.set_tcp_nodelay(true);
  http.set_keep_alive_timeout(2);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(2, 0);
  http.set_payload_max_length(http.Limits().MaxBodyBytes);
  http.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
  });
  http.SetRequestCheck([&server](const httplib::Request& request, httplib::Response& response) {
    return server.Guarded(request, response) ? httplib::Server::HandlerResponse::Handled
                                             : httplib::Server::HandlerResponse::Unhandled;
  });
  http.SetErrorHandler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    TJson body;
    body["error"] = response.status == 404 ? std::string("not found") : "HTTP status " + std::to_string(response.status);
    response.set_content(body.dump(), JsonType);
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    Refuse(response, 500, "the request could not be served");
  });

  int port = options.Listen.Port;
  if (port == 0) {
    port = http.bind_to_any_port(options.Listen.Host);
    if (port <= 0) port = -1;
  } else if (!http.bind_to_port(options.Listen.Host, port)) {
    port = -1;
  }
  if (port < 0)
    return TError(TErrorKind::Io, "cannot listen on " + options.Listen.Authority(options.Listen.Port) +
                                      " (in use, or not an address of this machine)");
  if (!http.WidenBacklog())
    return TError::FromErrno(TErrorKind::Io, "cannot listen on " + options.Listen.Authority(port), errno);
  server.Port = static_cast<std::uint16_t>(port);
  server.Guard = std::make_unique<TRequestGuard>(options.Listen, server.Port, sessionToken, *withToken.AccessToken);
  server.Routes();
  server.Listener = std::thread([&http] { http.listen_after_bind(); });
  // Until the server runs, a stop would not reach it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!http.is_running()) {
    // listen_after_bind has returned: it failed.
    http.stop();
    server.Listener.join();
    return TError(TErrorKind::Timeout, "the server did not start");
  }
  return std::unique_ptr<TPanelServer>(new TPanelServer(std::move(impl)));
}

std::uint16_t TPanelServer::Port() const { return FImpl->Port; }

std::string TPanelServer::Url() const {
  const TListenAddress& address = FImpl->Options.Listen;
  std::string url = "http://";
  // A wildcard address is no address to open: loopback reaches it from this machine.
  if (address.Wildcard) {
    url += address.Ipv6 ? "[::1]:" : "127.0.0.1:";
    url += std::to_string(FImpl->Port);
  } else {
    url += address.Authority(FImpl->Port);
  }
  url += "/?token=";
  url += *FImpl->Options.AccessToken;
  return url;
}

std::string TPanelServer::DriverRoute() const {
  if (FImpl->Options.Fleet) return "none: the cards are the nodes' on the broker " + FImpl->Options.Fleet->Host.Broker.Url;
  auto route = FImpl->Ui.Invoke([] { return Tool::DriverRouteText(); });
  return route ? *route : route.Error().Describe();
}

void TPanelServer::Stop() {
  if (FImpl == nullptr || FImpl->Stopped) return;
  FImpl->Stopped = true;
  FImpl->Hub.Close();
  FImpl->Http.stop();
  if (FImpl->Listener.joinable()) FImpl->Listener.join();
  FImpl->Ui.Stop();
  FImpl->Fleet.reset();
}

}  // namespace Tool::Panel
