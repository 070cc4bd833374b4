// Bridge.h - dravik bridge.
// The cards as a Sparkplug B edge node on an MQTT broker, and `bridge listen`, a small host application that
// shows what such nodes send.
#pragma once

#include "CommandLineFwd.h"

#include <cstddef>
#include <functional>
#include <string>

#include "MqttClient.h"
#include "Subcommands.h"

namespace Tool::Bridge {

// The default of --buffer-bytes: some minutes of an outage at 10 scans a second on 4 cards.
inline constexpr std::size_t DefaultBufferBytes = 4u << 20;

struct TBridgeOptions {
  TBrokerOptions Broker;
  std::string Group;
  std::string Node;
  double Rate = 10.0;        // scans of the cards per second, each followed by data by exception
  double Deadband = 0.0;     // volts an analog input must move beyond before it is sent again
  bool AllowWrites = false;  // DCMD may set outputs, Active and the counters
  std::string PrimaryHost;   // the host application to wait for (its STATE); empty: none
  std::size_t BufferBytes = DefaultBufferBytes;  // changes kept while no host can get them; 0: none
};

// The edge node: one TKM2208 per card that the driver serves, NBIRTH and a DBIRTH per card,
// NDATA and DDATA by exception at the rate, NCMD and DCMD, NDEATH as the will and on SIGTERM,
// SIGINT or SIGHUP; a broker that goes away is reconnected with a growing delay, and what
// changed meanwhile follows the new births as historical data. With a primary host, births
// wait for its online STATE, and its offline STATE ends the session. Gives the exit code:
// 0 stopped by a signal, 1 no driver at the start, a broker that refused us or a TLS
// handshake that failed on a certificate.
int RunBridge(const TBridgeOptions& options);

struct TListenOptions {
  TBrokerOptions Broker;
  std::string Group;  // empty: every group
  std::string HostId; // not empty: a primary host, with its STATE on spBv1.0/STATE/HOSTID
  bool Json = false;  // one JSON object a line instead of text
  long Count = 0;     // lines after which it ends by itself; 0: until a signal
  double Seconds = 0; // seconds after which it ends by itself; 0: until a signal
};

// A host application (SparkplugHost.h) on spBv1.0/# (or spBv1.0/GROUP/#): prints one line per
// metric of births, data and commands, named and typed by the births, and one per death; asks
// a node whose births it lacks for them again.
int RunListen(const TListenOptions& options);

}  // namespace Tool::Bridge
