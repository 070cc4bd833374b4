// BridgeCommand.cpp - the command line of dravik bridge and dravik bridge listen.
#include <CLI/CLI.hpp>
#include <memory>

#include "Bridge.h"
#include "BridgeSystem.h"
#include "CommandLine.h"
#include "SessionState.h"
#include "Sparkplug.h"

namespace Tool::Bridge {

namespace {

// CLI11 holds references to the fields of broker and fills them during the parse, so the struct
// must outlive the parser. Nothing is required or validated here; CheckBroker does that from the
// callbacks.
void AddBrokerOptions(CLI::App* command, TBrokerOptions& broker) {
  command->add_option("--broker", broker.Url, "the broker: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)");
  command->add_option("--username", broker.Username, "the user name to log in with");
  command->add_option("--password-file", broker.PasswordFile,
                      "the FILE whose first line is the password (mode 600; never on the command line)");
  command->add_option("--tls-ca", broker.TlsCa, "the CA certificates (PEM FILE) the broker's certificate must chain to");
  command->add_option("--tls-cert", broker.TlsCert, "the client's certificate (PEM FILE), with --tls-key");
  command->add_option("--tls-key", broker.TlsKey, "the client's private key (PEM FILE), with --tls-cert");
}

// Throws CLI11's own exceptions, so it has to run inside a parse callback, where they end the
// parse like any other wrong argument.
void CheckBroker(const TBrokerOptions& broker) {
  if (broker.Url.empty()) throw CLI::RequiredError("--broker");
  if (Platform::TStatus status = CheckBrokerOptions(broker); !status) throw CLI::ValidationError(status.Error().Message);
}

// Callers deal with an empty value first: it means that the option was not given.
void CheckIdentifierOption(const char* option, const std::string& value) {
  if (Platform::TStatus status = CheckIdentifier(option, value); !status)
    throw CLI::ValidationError(status.Error().Message);
}

}  // namespace

// Only sets up the parser. The callbacks store in run what is to be executed and connect to
// nothing themselves; run is captured by reference and must still exist when the command line is
// parsed.
void AddBridgeCommand(CLI::App& app, std::function<int()>& run) {
  // Shared, because the option bindings, the callbacks and the function left in run use these
  // structs after this function has returned. Locals would dangle.
  auto bridgeOptions = std::make_shared<TBridgeOptions>();
  auto listenOptions = std::make_shared<TListenOptions>();
  CLI::App* bridge = app.add_subcommand(
      "bridge",
      "the cards as a Sparkplug B edge node on an MQTT broker: births, data by exception, commands, death");
  AddBrokerOptions(bridge, bridgeOptions->Broker);
  bridge->add_option("--group", bridgeOptions->Group, "the Sparkplug group id");
  bridge->add_option("--node", bridgeOptions->Node, "the edge node id (one per machine)");
  // The lower bound also keeps the scan period, 1 / rate, finite: 0.1 gives a scan every 10 s,
  // 1000 one every 1 ms.
  bridge->add_option("--rate", bridgeOptions->Rate, "scans per second, each sending what changed (0.1 to 1000)")
      ->check(Tool::DecimalNumber(0.1, 1000.0))
      ->capture_default_str();
  // The comparison is strictly greater: with 0.5, an input last sent as 1.0 V is not sent at 1.5 V
  // but is at 1.51 V. With 0, any difference counts.
  bridge->add_option("--deadband", bridgeOptions->Deadband,
                     "volts an analog input must move beyond before it is sent again (0 to 20; 0: every change)")
      ->check(Tool::DecimalNumber(0.0, 20.0))
      ->capture_default_str();
  bridge->add_flag("--allow-writes", bridgeOptions->AllowWrites,
                   "let DCMD set analog and digital outputs, Active and Counters/Reset (refused without it)");
  bridge->add_option("--primary-host", bridgeOptions->PrimaryHost,
                     "the primary host application's id: births wait for its online STATE "
                     "(spBv1.0/STATE/ID), its offline STATE ends the session until it is back");
  // With 0, each change of an outage is counted as dropped at once. The upper bound is 1 GiB; the
  // default shown in the help is 4 << 20 = 4194304.
  bridge->add_option("--buffer-bytes", bridgeOptions->BufferBytes,
                     "bytes of memory for the changes kept while no broker (or no primary host) takes them, sent "
                     "after the new births as historical data; the oldest go first (0 to 1073741824; 0: none)")
      ->transform(Tool::WholeNumber(0, 1073741824))
      ->capture_default_str();
  bridge->footer(
      "Topics: spBv1.0/GROUP/{NBIRTH,NDATA,NDEATH,NCMD}/NODE and spBv1.0/GROUP/{DBIRTH,DDATA,DDEATH,DCMD}/NODE/cardN.\n"
      "Exit codes: 0 stopped by " + std::string(System::StopRequestNames) +
      " (NDEATH sent); 1 no driver, the broker refused the\n"
      "login, or TLS failed on a certificate; 2 a bad command line. A broker that is not there is tried again\n"
      "with a growing delay. The next bdSeq of each group and node is kept in\n" +
      std::string(BdSeqStateFolderText) + ".");

  // A child of bridge with its own option struct: a --broker written before the word listen fills
  // the bridge's options, not these.
  CLI::App* listen = bridge->add_subcommand(
      "listen",
      "a host application: prints every metric that the nodes on the broker send, a line each, named by their births");
  AddBrokerOptions(listen, listenOptions->Broker);
  listen->add_option("--group", listenOptions->Group, "only this Sparkplug group (default: every group)");
  listen->add_option("--host-id", listenOptions->HostId,
                     "be the primary host ID: STATE on spBv1.0/STATE/ID (retained), its will the offline STATE");
  listen->add_flag("--json", listenOptions->Json,
                   "one JSON object a line: type, group, node, device, seq, timestamp, metric, alias, datatype, value");
  // Starts at 1 because 0 in the field stands for no limit, which is what leaving the option out
  // gives.
  listen->add_option("--count", listenOptions->Count, "end after N lines")->transform(Tool::WholeNumber(1, 1000000000));
  listen->add_option("--seconds", listenOptions->Seconds, "end after S seconds")->check(Tool::DecimalNumber(0.001, 1e7));

  listen->footer(
      "Exit codes: 0 ended by " + std::string(System::StopRequestNames) +
      ", --count or --seconds; 1 the broker refused the login,\n"
      "TLS failed on a certificate, or a file given cannot be used; 2 a bad command line. A broker that is not\n"
      "there is tried again with a growing delay, said once per outage. It sends nothing and needs no driver.");

  listen->callback([listenOptions, &run] {
    CheckBroker(listenOptions->Broker);
    if (!listenOptions->Group.empty()) CheckIdentifierOption("--group", listenOptions->Group);
    if (!listenOptions->HostId.empty()) CheckIdentifierOption("--host-id", listenOptions->HostId);
    run = [listenOptions] { return RunListen(*listenOptions); };
  });
  bridge->callback([listen, bridgeOptions, &run] {
    // CLI11 runs the parent's callback for "bridge listen" too. Without this return it would
    // demand --group and --node there and put RunBridge in the place of RunListen.
    if (listen->parsed()) return;
    CheckBroker(bridgeOptions->Broker);
    // Checked by hand: marked as required on bridge, these two would be demanded of "bridge
    // listen" as well.
    if (bridgeOptions->Group.empty()) throw CLI::RequiredError("--group");
    if (bridgeOptions->Node.empty()) throw CLI::RequiredError("--node");
    CheckIdentifierOption("--group", bridgeOptions->Group);
    CheckIdentifierOption("--node", bridgeOptions->Node);
    if (!bridgeOptions->PrimaryHost.empty()) CheckIdentifierOption("--primary-host", bridgeOptions->PrimaryHost);
    run = [bridgeOptions] { return RunBridge(*bridgeOptions); };
  });
}

}  // namespace Tool::Bridge
