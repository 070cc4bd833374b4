// MqttClient.cpp - the libmosquitto client behind TMqttClient.
// The URL, the login and TLS, the will, the loop and its callbacks.
#include "MqttClient.h"

#include "BridgeSystem.h"

#include <mosquitto.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <poll.h>
#endif

#if defined(KM_BRIDGE_OPENSSL)
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>

namespace Tool::Bridge {

using Platform::TError;
using Platform::TErrorKind;

namespace {

// Runs one broker connection over a libmosquitto handle and keeps count of what is still unsent.
// Create checks the options and sets up login, TLS and callbacks; a will is set before Connect,
// and Connect must succeed before Loop does any work. The library calls the static callbacks from
// inside its own functions, with the client as user data, and they update the flags, error texts
// and byte counts that Loop, Publish and Connect also use. Every end of a connection that is
// noticed here goes through Lost.
constexpr std::uintmax_t PasswordFileLimit = 4096;

// MOSQ_ERR_ERRNO means that the reason is in errno, so nothing that could change errno may run
// between the failing call and this one.
TError MosquittoError(const std::string& what, int code) {
  if (code == MOSQ_ERR_ERRNO) return TError::FromErrno(TErrorKind::Io, what, errno);
  return TError(code == MOSQ_ERR_NOMEM ? TErrorKind::Resource : TErrorKind::Protocol,
                what + ": " + mosquitto_strerror(code));
}

// Opens the file just to learn whether it can be read, so that the error names the option and
// path. The content is left to libmosquitto.
Platform::TStatus CheckReadableFile(const std::string& what, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return TError::FromErrno(TErrorKind::NotFound, what + " " + path, errno);
  if (!S_ISREG(status.st_mode)) return TError(TErrorKind::Invalid, what + " " + path + ": not a regular file");
  std::ifstream file(path);
  if (!file) return TError::FromErrno(TErrorKind::Refused, what + " " + path, errno);
  return {};
}

}  // namespace

Platform::TResult<TBrokerAddress> ParseBrokerUrl(const std::string& url) {
  TBrokerAddress address;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    address.Tls = true;
    address.Port = 8883;
  } else {
    return TError(TErrorKind::Invalid, "--broker '" + url + "': expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string port;
  // An IPv6 address has colons of its own, so the brackets decide where it ends; after ']' either
  // nothing or ':' and a port may follow.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return TError(TErrorKind::Invalid, "--broker '" + url + "': no ']' after the IPv6 address");
    address.Host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return TError(TErrorKind::Invalid, "--broker '" + url + "': ':' must follow ']'");
      port = after.substr(1);
      if (port.empty()) return TError(TErrorKind::Invalid, "--broker '" + url + "': no port after ':'");
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    // Without a colon the position is npos, and substr then takes all of rest as the host.
    address.Host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return TError(TErrorKind::Invalid, "--broker '" + url + "': no port after ':'");
    }
  }
  if (address.Host.empty()) return TError(TErrorKind::Invalid, "--broker '" + url + "': no host");
  if (address.Host.find_first_of("/@?# ") != std::string::npos)
    return TError(TErrorKind::Invalid, "--broker '" + url + "': the host \"" + address.Host + "\" is not a host name");
  if (!port.empty()) {
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // the end is compared too: "1883x" parses as 1883 but fails here. A number too large for int
    // sets the error.
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
      return TError(TErrorKind::Invalid,
                    "--broker '" + url + "': the port '" + port + "': expected a whole number from 1 to 65535");
    address.Port = value;
  }
  return address;
}

Platform::TResult<std::string> ReadPasswordFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return TError::FromErrno(TErrorKind::NotFound, "--password-file " + path, errno);
  if (!S_ISREG(status.st_mode)) return TError(TErrorKind::Invalid, "--password-file " + path + ": not a regular file");
  // Type, permissions and size are checked before the file is opened, so a FIFO is refused instead
  // of waited on. A file of exactly 4096 bytes passes.
  KM_TRY(System::CheckPrivateFile("--password-file " + path, path));
  if (static_cast<std::uintmax_t>(status.st_size) > PasswordFileLimit)
    return TError(TErrorKind::Limit, "--password-file " + path + ": larger than 4 KiB");
  std::ifstream file(path, std::ios::binary);
  if (!file) return TError::FromErrno(TErrorKind::Refused, "--password-file " + path, errno);
  std::string password;
  std::getline(file, password);
  // The file is read in binary mode and getline removes just the '\n', so a line ending in CRLF
  // still carries its '\r' here.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return TError(TErrorKind::Invalid, "--password-file " + path + ": the first line is empty");
  // The password is handed on as a C string, which would end at the NUL byte.
  if (password.find('\0') != std::string::npos)
    return TError(TErrorKind::Invalid, "--password-file " + path + ": the password holds a NUL byte");
  return password;
}

Platform::TStatus CheckBrokerOptions(const TBrokerOptions& options) {
  const TBrokerAddress address = KM_TRY(ParseBrokerUrl(options.Url));
  if (!options.TlsCa.empty() && !address.Tls)
    return TError(TErrorKind::Invalid, "--tls-ca needs a broker URL of mqtts://");
  if (address.Tls && options.TlsCa.empty())
    return TError(TErrorKind::Invalid, "--broker '" + options.Url + "': mqtts:// needs --tls-ca FILE");
  // True when exactly one of the two is given.
  if (options.TlsCert.empty() != options.TlsKey.empty())
    return TError(TErrorKind::Invalid, "--tls-cert and --tls-key go together");
  if (!options.TlsCert.empty() && options.TlsCa.empty())
    return TError(TErrorKind::Invalid, "--tls-cert and --tls-key need --tls-ca");
  if (!options.PasswordFile.empty() && options.Username.empty())
    return TError(TErrorKind::Invalid, "--password-file needs --username");
  return {};
}

Platform::TResult<std::unique_ptr<TMqttClient>> TMqttClient::Create(const std::string& clientId,
                                                                    const TBrokerOptions& options) {
  KM_TRY(CheckBrokerOptions(options));
  // CheckBrokerOptions returns a status without the address, hence the second parse.
  TBrokerAddress address = KM_TRY(ParseBrokerUrl(options.Url));
  std::string password;
  if (!options.PasswordFile.empty()) password = KM_TRY(ReadPasswordFile(options.PasswordFile));

  static std::once_flag initialised;
  // The library must be initialised before mosquitto_new; the flag makes this happen once per
  // process, however many clients are created.
  std::call_once(initialised, [] { mosquitto_lib_init(); });

  // The constructor is private, so make_unique cannot be used. With the client owned from here on,
  // each early return below also destroys the handle.
  std::unique_ptr<TMqttClient> client(new TMqttClient());
  client->FAddress = address;
  // The true asks for a clean session: the broker forgets subscriptions when the connection ends,
  // so a caller must subscribe again after each reconnect. client.get() comes back as `self` in
  // the callbacks.
  client->FHandle = mosquitto_new(clientId.c_str(), true, client.get());
  if (client->FHandle == nullptr) return TError::FromErrno(TErrorKind::Resource, "the MQTT client", errno);
  mosquitto_connect_callback_set(client->FHandle, &TMqttClient::ConnectCallback);
  mosquitto_disconnect_callback_set(client->FHandle, &TMqttClient::DisconnectCallback);
  mosquitto_publish_callback_set(client->FHandle, &TMqttClient::PublishCallback);
  mosquitto_message_callback_set(client->FHandle, &TMqttClient::MessageCallback);
  mosquitto_log_callback_set(client->FHandle, &TMqttClient::LogCallback);
  if (!options.Username.empty()) {
    // A null password logs in with the user name alone.
    const int code = mosquitto_username_pw_set(client->FHandle, options.Username.c_str(),
                                               options.PasswordFile.empty() ? nullptr : password.c_str());
    if (code != MOSQ_ERR_SUCCESS) return MosquittoError("--username", code);
  }
  if (address.Tls) {
    KM_TRY(CheckReadableFile("--tls-ca", options.TlsCa));
    if (!options.TlsCert.empty()) {
      KM_TRY(CheckReadableFile("--tls-cert", options.TlsCert));
      KM_TRY(CheckReadableFile("--tls-key", options.TlsKey));
    }
    // The broker's certificate is verified against the CA and its name against the host.
    const int code = mosquitto_tls_set(client->FHandle, options.TlsCa.c_str(), nullptr,
                                       options.TlsCert.empty() ? nullptr : options.TlsCert.c_str(),
                                       options.TlsKey.empty() ? nullptr : options.TlsKey.c_str(), nullptr);
    if (code != MOSQ_ERR_SUCCESS) return MosquittoError("--tls-ca " + options.TlsCa, code);
  }
  return client;
}

TMqttClient::~TMqttClient() {
  // The handle is null when mosquitto_new failed in Create.
  if (FHandle != nullptr) mosquitto_destroy(FHandle);
}

// The will travels in the CONNECT packet, so one set during a session takes effect with the next
// Connect.
Platform::TStatus TMqttClient::SetWill(const std::string& topic, const std::string& payload, int qos, bool retain) {
  const int code =
      mosquitto_will_set(FHandle, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (code != MOSQ_ERR_SUCCESS) return MosquittoError("the will on " + topic, code);
  return {};
}

Platform::TStatus TMqttClient::Connect(int keepAliveSeconds) {
  // The state is cleared before the library is called, because LogCallback may already store an
  // error during mosquitto_connect_async.
  FConnected = false;
  FLastError.clear();
  FTlsFailure.clear();
  FTlsCertificateError.clear();
  // Nothing of an earlier connection is still on its way.
  FQueued.clear();
  FPublishedEarly.clear();
  FQueuedBytes = 0;
  const int code = mosquitto_connect_async(FHandle, FAddress.Host.c_str(), FAddress.Port, keepAliveSeconds);
  if (code != MOSQ_ERR_SUCCESS) {
    TError error = MosquittoError(FAddress.Host + " port " + std::to_string(FAddress.Port), code);
    // Any failure to start counts as NotFound, whatever kind MosquittoError chose.
    error.Kind = TErrorKind::NotFound;
    if (!FLastError.empty()) error.Message += " " + FLastError;
    // TLS that cannot even be set up (CA certificates that do not load) stays so.
    // (A handshake may be over before mosquitto_connect_async returns.)
    if (code == MOSQ_ERR_TLS)
      FTlsFailure = !FTlsCertificateError.empty() ? FTlsCertificateError
                    : FLastError.empty()          ? "TLS could not be set up"
                                                  : FLastError;
    return error;
  }
  // Set only after a successful start; FConnected stays false until ConnectCallback sees the
  // broker accept.
  FSocketOpen = true;
  return {};
}

void TMqttClient::Disconnect() {
  if (FSocketOpen) mosquitto_disconnect(FHandle);
}

void TMqttClient::DisconnectAndWait() {
  Disconnect();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // DisconnectCallback clears FSocketOpen, which makes the next Loop return an error and ends the
  // wait. Without an open connection the first Loop fails and nothing is waited for.
  while (std::chrono::steady_clock::now() < end && Loop(50)) {
  }
}

// An error return has already gone through Lost, except for "not connected", where there was no
// open connection to lose.
Platform::TStatus TMqttClient::Loop(int timeoutMilliseconds) {
  if (!FSocketOpen) return TError(TErrorKind::NotFound, "not connected");
  int code = MOSQ_ERR_SUCCESS;
#if defined(_WIN32)
  code = mosquitto_loop(FHandle, timeoutMilliseconds, 1);
#else
  if (!FConnected) {
    // Until the broker has accepted, the library's own loop carries the connection through its
    // setup.
    code = mosquitto_loop(FHandle, timeoutMilliseconds, 1);
  } else {
    // A session that is up waits on its socket alone. (mosquitto_loop also waits on a pipe that
    // every publish writes a byte to and that each loop reads one byte of: a scan's messages
    // would each wake the loop once more, for nothing.)
    pollfd socket{mosquitto_socket(FHandle), POLLIN, 0};
    if (mosquitto_want_write(FHandle)) socket.events |= POLLOUT;
    const int ready = socket.fd < 0 ? 0 : ::poll(&socket, 1, timeoutMilliseconds);
    if (ready < 0 && errno != EINTR) code = MOSQ_ERR_ERRNO;
    // An error or hang-up also leads to a read, because the read is what yields the code for it.
    if (code == MOSQ_ERR_SUCCESS && ready > 0 && (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0)
      code = mosquitto_loop_read(FHandle, 1);
    // Both conditions are tested afresh: the read may have queued an answer, a handler may have
    // published, or the session may have ended.
    if (code == MOSQ_ERR_SUCCESS && FConnected && mosquitto_want_write(FHandle)) code = mosquitto_loop_write(FHandle, 1);
    // Runs even when the socket was quiet, since it sends the keep-alive pings. Loop must
    // therefore be called more often than the keep-alive time.
    if (code == MOSQ_ERR_SUCCESS && FSocketOpen) code = mosquitto_loop_misc(FHandle);
    // A DISCONNECT that went out ends the session here, as mosquitto_loop would end it.
    if (code == MOSQ_ERR_NO_CONN && !FSocketOpen) code = MOSQ_ERR_SUCCESS;
  }
#endif
  if (code == MOSQ_ERR_SUCCESS) return {};
  // A signal (the one that stops the program) cut the wait short: the connection is intact.
  if (code == MOSQ_ERR_ERRNO && errno == EINTR) return {};
  TError error = MosquittoError(FAddress.Host + " port " + std::to_string(FAddress.Port), code);
  if (!FLastError.empty()) error.Message += " " + FLastError;
  // Only a certificate problem becomes a lasting TLS failure here; other errors leave FTlsFailure
  // as it was, so the caller may try again.
  if (!FTlsCertificateError.empty()) FTlsFailure = FTlsCertificateError;
  // DisconnectCallback may have called Lost already during the library call; the second call then
  // does nothing.
  Lost(error.Message);
  return error;
}

// Counts topic and payload until PublishCallback reports the id. A topic of 10 bytes with a
// payload of 90 adds 100. If the callback ran inside mosquitto_publish, the id is in
// FPublishedEarly, and removing it there leaves the count alone.
Platform::TStatus TMqttClient::Publish(const std::string& topic, const std::string& payload, int qos, int* messageId,
                                       bool retain) {
  int id = 0;
  const int code =
      mosquitto_publish(FHandle, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (code != MOSQ_ERR_SUCCESS) return MosquittoError("publishing on " + topic, code);
  if (messageId != nullptr) *messageId = id;
  // A message the socket took at once was reported published inside mosquitto_publish.
  if (FPublishedEarly.erase(id) == 0) {
    const std::size_t bytes = topic.size() + payload.size();
    // Adds instead of assigning, so FQueuedBytes stays the sum of the entries even if an id comes
    // up again.
    FQueued[id] += bytes;
    FQueuedBytes += bytes;
  }
  return {};
}

// Success means that the request was accepted for sending; the broker's answer to it is not
// followed.
Platform::TStatus TMqttClient::Subscribe(const std::string& pattern, int qos) {
  const int code = mosquitto_subscribe(FHandle, nullptr, pattern.c_str(), qos);
  if (code != MOSQ_ERR_SUCCESS) return MosquittoError("subscribing to " + pattern, code);
  return {};
}

// The flags change before the handler runs, so it sees Connected() as false. Testing the old
// FSocketOpen limits OnDisconnected to one call per connection and keeps it silent after Abandon.
void TMqttClient::Lost(const std::string& reason) {
  const bool wasOpen = FSocketOpen;
  FSocketOpen = false;
  FConnected = false;
  if (wasOpen && OnDisconnected) OnDisconnected(reason);
}

void TMqttClient::ConnectCallback(mosquitto*, void* self, int code) {
  auto* client = static_cast<TMqttClient*>(self);
  if (code == 0) {
    client->FConnected = true;
    if (client->OnConnected) client->OnConnected();
  } else if (client->OnRefused) {
    client->OnRefused(code, mosquitto_connack_string(code));
  }
}

void TMqttClient::DisconnectCallback(mosquitto*, void* self, int code) {
  auto* client = static_cast<TMqttClient*>(self);
  // Code 0 is the end that our own DISCONNECT asked for.
  client->Lost(code == 0 ? "disconnected" : std::string("connection lost: ") + mosquitto_strerror(code));
}

void TMqttClient::PublishCallback(mosquitto*, void* self, int messageId) {
  auto* client = static_cast<TMqttClient*>(self);
  if (const auto queued = client->FQueued.find(messageId); queued != client->FQueued.end()) {
    client->FQueuedBytes -= queued->second;
    client->FQueued.erase(queued);
  } else {
    // An unknown id means that Publish has not yet entered it; Publish will find it here.
    client->FPublishedEarly.insert(messageId);
  }
  // Comes after the bookkeeping, so a handler reads an up-to-date QueuedBytes. It can run before
  // Publish has stored the id in *messageId.
  if (client->OnPublished) client->OnPublished(messageId);
}

namespace {

// Why the certificates of a TLS handshake that failed were not good enough, or "" when the
// failure was not about them (a connection cut in the middle may pass next time).
std::string CertificateFailure([[maybe_unused]] mosquitto* handle, const std::string& text) {
#if defined(KM_BRIDGE_OPENSSL)
  if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(handle)); ssl != nullptr) {
    const long result = SSL_get_verify_result(ssl);
    const std::string reason = X509_verify_cert_error_string(result);
    switch (result) {
      // With no fault found in the chain, the message text decides below.
      case X509_V_OK: break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the broker's certificate has expired (" + reason + ")";
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the broker's certificate is not valid yet (" + reason + ")";
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
      // libmosquitto checks the name itself and rejects a chain that OpenSSL found good without
      // saying why: the name is the one check left.
      case X509_V_ERR_UNSPECIFIED:
        return "the broker's certificate has the wrong name: it does not name the host of --broker (" + reason + ")";
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return "the broker's certificate has an unknown issuer: no CA of --tls-ca signed it (" + reason + ")";
      default: return "the broker's certificate: " + reason;
    }
  }
#endif
  // This test has to come before the next one: "certificate verify failed" also contains
  // "certificate" and would be blamed on our own certificate.
  if (text.find("certificate verify failed") != std::string::npos)
    return "the broker's certificate has the wrong name: it does not name the host of --broker (" + text + ")";
  if (text.find("alert") != std::string::npos || text.find("certificate") != std::string::npos)
    return "the broker refused the TLS handshake (" + text + "): our certificate (--tls-cert) is not one it trusts";
  // Empty leaves FTlsCertificateError unset, so a later error line of the same attempt may still
  // fill it.
  return "";
}

}  // namespace

void TMqttClient::LogCallback(mosquitto* handle, void* self, int level, const char* text) {
  auto* client = static_cast<TMqttClient*>(self);
  // The errors only, of a bounded length; the first of one failure says the most.
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  const std::string line = std::string(text).substr(0, 300);
  // The cause is looked up at once, while the handle still has the TLS session of the failed
  // handshake.
  if (line.rfind("OpenSSL Error", 0) == 0 && client->FTlsCertificateError.empty())
    client->FTlsCertificateError = CertificateFailure(handle, line);
  if (client->FLastError.empty()) client->FLastError = line;
}

void TMqttClient::MessageCallback(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<TMqttClient*>(self);
  if (client->OnMessage == nullptr || message == nullptr || message->topic == nullptr) return;
  std::string payload;
  if (message->payload != nullptr && message->payloadlen > 0)
    payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  client->OnMessage(message->topic, payload);
}

}  // namespace Tool::Bridge
