// MqttClient.h - one connection to an MQTT broker through libmosquitto.
// Driven from the caller's own loop on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/Result.h"

struct mosquitto;
struct mosquitto_message;

namespace Tool::Bridge {

// How to reach the broker: the URL and the safe forms of logging in.
struct TBrokerOptions {
  std::string Url;           // mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); [::1] for IPv6
  std::string Username;      // empty: anonymous
  std::string PasswordFile;  // the password on the file's first line; empty: none
  std::string TlsCa;         // the CA certificates (PEM) that the broker's certificate must chain to
  std::string TlsCert;       // the client's certificate and key (PEM), both or neither
  std::string TlsKey;
};

struct TBrokerAddress {
  std::string Host;
  int Port = 1883;
  bool Tls = false;
};

// Reads mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; names what is wrong.
Platform::TResult<TBrokerAddress> ParseBrokerUrl(const std::string& url);

// The URL and which options go together (TLS with mqtts://, certificate with key, password
// file with user name): what the command line alone can tell.
Platform::TStatus CheckBrokerOptions(const TBrokerOptions& options);

// The first line of a password file, without its line end. The file must be a regular file of
// at most 4 KiB that neither the group nor others may read or write.
Platform::TResult<std::string> ReadPasswordFile(const std::string& path);

// One client, one broker. Nothing runs on a thread of its own: Loop handles the network and
// calls the handlers, all on the caller's thread. After a lost connection Connect may be
// called again; the will in force is the one set last before it.
class TMqttClient {
public:
  // The broker's options are checked here (URL, files, TLS); an error names the one at fault.
  static Platform::TResult<std::unique_ptr<TMqttClient>> Create(const std::string& clientId,
                                                                const TBrokerOptions& options);
  ~TMqttClient();
  TMqttClient(const TMqttClient&) = delete;
  TMqttClient& operator=(const TMqttClient&) = delete;

  const TBrokerAddress& Address() const { return FAddress; }

  // The message the broker publishes for us when the connection ends without a DISCONNECT.
  Platform::TStatus SetWill(const std::string& topic, const std::string& payload, int qos, bool retain = false);
  // Begins a connection (without waiting for the broker's answer, which OnConnected gives).
  Platform::TStatus Connect(int keepAliveSeconds);
  // Sends DISCONNECT; the connection ends in a later Loop.
  void Disconnect();
  // Sends DISCONNECT and handles the network until the connection has ended, one second at most.
  void DisconnectAndWait();
  // Gives up a connection begun that the broker has not answered: Loop is not to be called
  // again before the next Connect, which closes its socket.
  void Abandon() { FSocketOpen = false; FConnected = false; }
  bool Connected() const { return FConnected; }
  // The TLS handshake failed on a certificate (ours or the broker's), or TLS could not be set
  // up at all (an unreadable CA file): no later try will do better. Says which, as OpenSSL
  // named it ("certificate has expired", "Hostname mismatch", ...); empty otherwise.
  const std::string& TlsFailure() const { return FTlsFailure; }

  // Bytes handed to Publish that the network has not yet taken (QoS 0: written to the socket;
  // QoS 1: acknowledged by the broker). A caller keeps this bounded by publishing less.
  std::size_t QueuedBytes() const { return FQueuedBytes; }

  // Waits at most `timeoutMilliseconds` for the network and handles what came. An error means
  // the connection is gone (or never came up): OnDisconnected has been called.
  Platform::TStatus Loop(int timeoutMilliseconds);

  // `messageId` receives the id that OnPublished reports for QoS 1.
  Platform::TStatus Publish(const std::string& topic, const std::string& payload, int qos, int* messageId = nullptr,
                            bool retain = false);
  Platform::TStatus Subscribe(const std::string& pattern, int qos);

  std::function<void()> OnConnected;                          // the broker accepted us
  std::function<void(int code, const std::string& reason)> OnRefused;  // the broker answered, but not yes (CONNACK code)
  std::function<void(const std::string& reason)> OnDisconnected;
  std::function<void(int messageId)> OnPublished;
  std::function<void(const std::string& topic, const std::string& payload)> OnMessage;

private:
  TMqttClient() = default;
  static void ConnectCallback(mosquitto*, void* self, int code);
  static void DisconnectCallback(mosquitto*, void* self, int code);
  static void PublishCallback(mosquitto*, void* self, int messageId);
  static void MessageCallback(mosquitto*, void* self, const mosquitto_message* message);
  static void LogCallback(mosquitto* handle, void* self, int level, const char* text);
  void Lost(const std::string& reason);

  mosquitto* FHandle = nullptr;
  TBrokerAddress FAddress;
  bool FConnected = false;  // CONNACK accepted, not lost since
  bool FSocketOpen = false; // a connection begun and not ended
  std::string FLastError;   // the library's last error message (OpenSSL's reasons among them)
  std::string FTlsFailure;
  std::string FTlsCertificateError;  // what the last handshake's certificates failed on
  std::size_t FQueuedBytes = 0;
  std::unordered_map<int, std::size_t> FQueued;  // message id: bytes, until published
  std::unordered_set<int> FPublishedEarly;       // published before mosquitto_publish returned
};

}  // namespace Tool::Bridge
