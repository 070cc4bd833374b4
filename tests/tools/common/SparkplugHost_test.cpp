// SparkplugHost_test.cpp - the host application's reading of births, data and deaths.
// Rebirth requests, bdSeq, held births, history, data types and limits.
#include "SparkplugHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Tool::Bridge::THost;
using Tool::Bridge::THostLimits;
using TPayload = sparkplug_b::Payload;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Payloads as an edge node sends them: births name every metric with its alias and type,
// data carries the alias and the value only.
struct TMetricSpec {
  std::string Name;
  std::uint64_t Alias;
  std::uint32_t DataType;
  double Value;
};

// An empty name makes a metric as data messages carry it, with the alias and the value but no
// datatype. The returned reference points into `payload` and lives no longer than it.
TPayload::Metric& AddDouble(TPayload& payload, const std::string& name, std::uint64_t alias, double value) {
  TPayload::Metric* metric = payload.add_metrics();
  if (!name.empty()) metric->set_name(name);
  metric->set_alias(alias);
  if (!name.empty()) metric->set_datatype(Tool::Bridge::Double);
  metric->set_double_value(value);
  return *metric;
}

// A node birth starts the sequence at 0 and carries three metrics. The limits test counts on that
// number. bdSeq marks the session, and a later death has to match it.
std::string NodeBirth(std::uint64_t bdSeq, std::uint64_t timestamp = 1000) {
  TPayload payload;
  payload.set_timestamp(timestamp);
  payload.set_seq(0);
  TPayload::Metric* metric = payload.add_metrics();
  metric->set_name("bdSeq");
  metric->set_datatype(Tool::Bridge::Int64);
  metric->set_long_value(bdSeq);
  metric = payload.add_metrics();
  metric->set_name("Node Control/Rebirth");
  metric->set_alias(1);
  metric->set_datatype(Tool::Bridge::Boolean);
  metric->set_boolean_value(false);
  AddDouble(payload, "Properties/Fscan", 2, 100);
  return payload.SerializeAsString();
}

// Carries no seq, only the bdSeq of the session it ends. The timestamp 5000 comes back as the
// node's Since in the test of deaths.
std::string NodeDeath(std::uint64_t bdSeq) {
  TPayload payload;
  payload.set_timestamp(5000);
  TPayload::Metric* metric = payload.add_metrics();
  metric->set_name("bdSeq");
  metric->set_datatype(Tool::Bridge::Int64);
  metric->set_long_value(bdSeq);
  return payload.SerializeAsString();
}

// Its seq goes on from the node's: 1 when it directly follows a node birth. The tests use 1.5 and
// 2.5 to recognise values that no data message has replaced.
std::string DeviceBirth(std::uint64_t seq, std::uint64_t timestamp = 1000) {
  TPayload payload;
  payload.set_timestamp(timestamp);
  payload.set_seq(seq);
  AddDouble(payload, "AI/00", 1000, 1.5);
  AddDouble(payload, "AI/01", 1001, 2.5);
  return payload.SerializeAsString();
}

// One value sent by alias alone, so the host can name it only after a birth gave that alias. The
// same timestamp is set on the payload and on the metric.
std::string Data(std::uint64_t seq, std::uint64_t alias, double value, bool historical = false,
                 std::uint64_t timestamp = 2000) {
  TPayload payload;
  payload.set_timestamp(timestamp);
  payload.set_seq(seq);
  TPayload::Metric& metric = AddDouble(payload, "", alias, value);
  metric.set_timestamp(timestamp);
  if (historical) metric.set_is_historical(true);
  return payload.SerializeAsString();
}

// The parts are the namespace, the group, the message type, the node and, for device messages, the
// device. These five share the node n1, so they act on one state in the host.
const char* const NBirth = "spBv1.0/Lab/NBIRTH/n1";
const char* const NDeath = "spBv1.0/Lab/NDEATH/n1";
const char* const NData = "spBv1.0/Lab/NDATA/n1";
const char* const DBirth = "spBv1.0/Lab/DBIRTH/n1/card0";
const char* const DData = "spBv1.0/Lab/DDATA/n1/card0";

// A host that asks for a rebirth of a node at most once in 3 seconds, with its requests and
// notices collected. Tests pass times counted from Start to Message, so intervals go by without
// sleeping.
struct THostFixture : ::testing::Test {
  THostFixture() : Host(THostLimits{}, 3s) {
    Host.OnRebirth = [this](const std::string& group, const std::string& node, const std::string& reason) {
      Rebirths.push_back(group + "/" + node + ": " + reason);
    };
    Host.OnNotice = [this](const std::string& text) { Notices.push_back(text); };
  }
  // The live value of a metric of card0. The device and the metric must exist and the value must
  // be a number; nothing here checks it, so call it only after the births.
  double Live(const char* name) const {
    const Tool::Bridge::THostNode* node = Host.FindNode("Lab", "n1");
    const Tool::Bridge::THostMetric* metric = node->Devices.at("card0").Find(name);
    return *Tool::Bridge::NumberOf(metric->Value);
  }
  THost Host;
  std::vector<std::string> Rebirths;
  std::vector<std::string> Notices;
  TClock::time_point Start = TClock::now();
};

TEST_F(THostFixture, DataBeforeTheBirthAsksForARebirthAtMostOncePerInterval) {
  // A host started after the node: data with aliases it cannot name.
  for (int i = 0; i < 20; ++i) Host.Message(DData, Data(static_cast<std::uint64_t>(10 + i), 1000, i), Start + i * 100ms);
  // The 20 messages cover 1.9 seconds, less than the interval, so only the first may ask.
  ASSERT_EQ(Rebirths.size(), 1u);
  EXPECT_NE(Rebirths[0].find("Lab/n1"), std::string::npos);
  // After the interval it asks again, once, if the births still have not come.
  Host.Message(DData, Data(40, 1000, 1.0), Start + 3100ms);
  // 3100 ms is just past the 3 seconds counted from the request at 0 ms.
  EXPECT_EQ(Rebirths.size(), 2u);

  // The births come: the data is named and no more rebirths are asked for.
  Host.Message(NBirth, NodeBirth(7), Start + 3200ms);
  Host.Message(DBirth, DeviceBirth(1), Start + 3200ms);
  // Sent 3.9 seconds after the second request, so the interval would allow a third. That the count
  // stays at 2 shows there was nothing to ask for, not that a request was held back.
  Host.Message(DData, Data(2, 1001, 9.25), Start + 7000ms);
  EXPECT_EQ(Rebirths.size(), 2u);
  EXPECT_EQ(Live("AI/01"), 9.25);
  // Still the birth's value: the data sent before the birth under the same alias has left no
  // trace.
  EXPECT_EQ(Live("AI/00"), 1.5);
}

TEST_F(THostFixture, ASeqGapOrAnUnknownAliasAsksForOneRebirthNotOneEach) {
  Host.Message(NBirth, NodeBirth(0), Start);
  Host.Message(DBirth, DeviceBirth(1), Start);
  // The seqs 0, 1 and 2 follow on across node birth, device birth and data: they are counted per
  // node and not per device.
  Host.Message(DData, Data(2, 1000, 1.0), Start);
  EXPECT_TRUE(Rebirths.empty());
  // Every message skips some: one request in the interval, not a storm.
  for (int i = 0; i < 50; ++i)
    Host.Message(DData, Data(static_cast<std::uint64_t>((5 + i * 3) % 256), 1000, i), Start + i * 20ms);
  // The loop sends 5, 8, 11 and so on up to 152, each skipping two, within 980 ms. All 50 gaps
  // fall into one interval.
  ASSERT_EQ(Rebirths.size(), 1u);
  // The reason names the first gap, the one that led to the request.
  EXPECT_NE(Rebirths[0].find("seq 5 after 2"), std::string::npos) << Rebirths[0];
  // The values still count as live: the gap loses messages, not the ones that came.
  EXPECT_EQ(Live("AI/00"), 49.0);

  // 255 wraps to 0 without a gap.
  THost host;
  int asked = 0;
  host.OnRebirth = [&](const std::string&, const std::string&, const std::string&) { ++asked; };
  host.Message(NBirth, NodeBirth(0));
  host.Message(DBirth, DeviceBirth(1));
  // Runs past the wrap from 255 to 0 twice, at 256 and at 512, and ends with seq 87 (599 - 512).
  for (std::uint64_t seq = 2; seq < 600; ++seq) host.Message(DData, Data(seq % 256, 1000, 1.0));
  EXPECT_EQ(asked, 0);
  host.Message(DData, Data(99, 4242, 1.0));  // an alias no birth gave
  // After 87 the seq 99 is a gap as well, so this message has two reasons to ask and still makes
  // one request.
  EXPECT_EQ(asked, 1);
}

TEST_F(THostFixture, AnNDeathOfAnOlderSessionLeavesTheNewOneAlive) {
  Host.Message(NBirth, NodeBirth(4), Start);
  Host.Message(DBirth, DeviceBirth(1), Start);
  // The will of session 3, delivered late.
  Host.Message(NDeath, NodeDeath(3), Start);
  // The pointer is read again after the second death, so the test also relies on the host changing
  // the node in place.
  const Tool::Bridge::THostNode* node = Host.FindNode("Lab", "n1");
  EXPECT_TRUE(node->Online);
  EXPECT_TRUE(node->Devices.at("card0").Online);
  // The late death carries bdSeq 3 and the running session is 4. Without that comparison the node
  // would be shown offline while it is sending.
  EXPECT_EQ(node->BdSeq, 4u);
  // Its own death ends the node and its devices.
  Host.Message(NDeath, NodeDeath(4), Start);
  EXPECT_FALSE(node->Online);
  // No death was sent for the device: that of its node is enough.
  EXPECT_FALSE(node->Devices.at("card0").Online);
  // Taken from the death's payload, not from the time the message arrived.
  EXPECT_EQ(node->Since, 5000u);
  // The last values stay, shown as of a node that is offline.
  EXPECT_EQ(Live("AI/00"), 1.5);
}

TEST_F(THostFixture, ADeviceBirthBeforeItsNodesBirthIsHeldUntilItComes) {
  // A first session that has come and gone, so the host knows the node but holds it offline when
  // the next device birth arrives.
  Host.Message(NBirth, NodeBirth(1), Start);
  Host.Message(NDeath, NodeDeath(1), Start);
  // The node restarts; its DBIRTH overtakes its NBIRTH.
  Host.Message(DBirth, DeviceBirth(1, 9000), Start);
  const Tool::Bridge::THostNode* node = Host.FindNode("Lab", "n1");
  // Held means not shown: the device does not exist for readers until the node's birth has been
  // taken.
  EXPECT_EQ(node->Devices.count("card0"), 0u);
  // Starts session 2 with seq 0. The held birth with seq 1 is then applied at once, without being
  // sent again.
  Host.Message(NBirth, NodeBirth(2, 9000), Start);
  EXPECT_TRUE(node->Devices.at("card0").Online);
  EXPECT_EQ(Live("AI/01"), 2.5);
  // Its seq is followed on from the held birth: the next data is no gap.
  const std::size_t asked = Rebirths.size();
  // 10 seconds on, the interval cannot hide a request. Seq 2 follows the held birth's 1; had that
  // seq been lost, this would count as a gap.
  Host.Message(DData, Data(2, 1000, 3.0), Start + 10s);
  EXPECT_EQ(Rebirths.size(), asked);
  EXPECT_EQ(Live("AI/00"), 3.0);
}

TEST_F(THostFixture, HistoricalDataGoesIntoTheHistoryAndNeverReplacesTheLiveValue) {
  Host.Message(NBirth, NodeBirth(0), Start);
  Host.Message(DBirth, DeviceBirth(1, 1000), Start);
  Host.Message(DData, Data(2, 1000, 7.0, false, 3000), Start);
  Host.Message(DData, Data(3, 1000, -4.0, true, 2000), Start);  // from the node's store, older
  EXPECT_EQ(Live("AI/00"), 7.0);
  const Tool::Bridge::THostMetric* metric = Host.FindNode("Lab", "n1")->Devices.at("card0").Find("AI/00");
  // The samples are ordered by timestamp and not by arrival: the birth's 1.5 at 1000, then -4.0 at
  // 2000, which came last, then 7.0 at 3000.
  const std::vector<Tool::Bridge::TSample> samples = metric->History.Samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].Timestamp, 1000u);
  EXPECT_EQ(samples[1].Timestamp, 2000u);
  EXPECT_EQ(samples[1].Value, -4.0);
  EXPECT_EQ(samples[2].Value, 7.0);
}

TEST(SparkplugHost, DataTypesReadAsTheTableGivesThemWithTheBirthsType) {
  struct TCase {
    std::uint32_t DataType;
    // Writes the value as an edge node would, choosing the protobuf field itself. That field may
    // differ for one type, as both UInt32 rows show.
    void (*Set)(TPayload::Metric&);
    Tool::Bridge::TMetricValue Expected;
  };
  // Signed types are read from the low bits of an unsigned field: for Int8 both 0xFF and the
  // already extended 0xFFFFFF80 are valid, giving -1 and -128. The C++ type of the expected value
  // counts too: signed types give std::int64_t, unsigned ones and DateTime std::uint64_t, and both
  // float types double.
  const TCase cases[] = {
      {Tool::Bridge::Int8, [](TPayload::Metric& m) { m.set_int_value(0xFFu); }, std::int64_t{-1}},
      {Tool::Bridge::Int8, [](TPayload::Metric& m) { m.set_int_value(0xFFFFFF80u); }, std::int64_t{-128}},
      {Tool::Bridge::Int16, [](TPayload::Metric& m) { m.set_int_value(0x8000u); }, std::int64_t{-32768}},
      {Tool::Bridge::Int32, [](TPayload::Metric& m) { m.set_int_value(0xFFFFFFFBu); }, std::int64_t{-5}},
      {Tool::Bridge::UInt32, [](TPayload::Metric& m) { m.set_int_value(4000000000u); }, std::uint64_t{4000000000u}},
      {Tool::Bridge::UInt32, [](TPayload::Metric& m) { m.set_long_value(4000000000u); }, std::uint64_t{4000000000u}},
      {Tool::Bridge::Int64, [](TPayload::Metric& m) { m.set_long_value(~std::uint64_t{0}); }, std::int64_t{-1}},
      {Tool::Bridge::UInt64, [](TPayload::Metric& m) { m.set_long_value(~std::uint64_t{0}); }, ~std::uint64_t{0}},
      {Tool::Bridge::DateTime, [](TPayload::Metric& m) { m.set_long_value(1700000000000u); }, std::uint64_t{1700000000000u}},
      {Tool::Bridge::Float, [](TPayload::Metric& m) { m.set_float_value(0.5f); }, 0.5},
      {Tool::Bridge::Double, [](TPayload::Metric& m) { m.set_double_value(-2.25); }, -2.25},
      {Tool::Bridge::Boolean, [](TPayload::Metric& m) { m.set_boolean_value(true); }, true},
      {Tool::Bridge::String, [](TPayload::Metric& m) { m.set_string_value("text"); }, std::string("text")},
      {Tool::Bridge::Double, [](TPayload::Metric& m) { m.set_is_null(true); }, std::monostate{}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(Tool::Bridge::DataTypeName(test.DataType));
    // Through the host: the birth gives the type, the data carries none.
    THost host;
    TPayload birth;
    birth.set_seq(0);
    birth.set_timestamp(1);
    TPayload::Metric* metric = birth.add_metrics();
    metric->set_name("m");
    metric->set_alias(5);
    metric->set_datatype(test.DataType);
    // The birth gives the type but a null value, so a value found at the end can only have come
    // from the data message.
    metric->set_is_null(true);
    host.Message(NBirth, birth.SerializeAsString());
    TPayload data;
    data.set_seq(1);
    metric = data.add_metrics();
    metric->set_alias(5);
    test.Set(*metric);
    host.Message(NData, data.SerializeAsString());
    // `Own` holds the node's own metrics. The birth and the data went out on the node's topics, so
    // no device is involved.
    EXPECT_EQ(host.FindNode("Lab", "n1")->Own.Find("m")->Value, test.Expected);
  }
}

TEST(SparkplugHost, LimitsRefuseTheNewestOrDropTheOldestAndAreSaidOnce) {
  THostLimits limits;
  // Small limits, so that each is passed within a few messages.
  limits.Nodes = 3;
  limits.MetricsPerNode = 4;
  limits.HistoryPerMetric = 5;
  THost host(limits);
  std::vector<std::string> notices;
  host.OnNotice = [&](const std::string& text) { notices.push_back(text); };
  for (int node = 0; node < 10; ++node)
    host.Message("spBv1.0/Lab/NBIRTH/n" + std::to_string(node), NodeBirth(0));
  // The first three nodes stay and the later seven are turned away; a new node does not push out
  // an old one. So n0 can be used below.
  EXPECT_EQ(host.Nodes().size(), 3u);
  // The node's 3 metrics and 1 of the device's 2: 4 in all.
  host.Message("spBv1.0/Lab/DBIRTH/n0/card0", DeviceBirth(1));
  host.Message("spBv1.0/Lab/DBIRTH/n0/card1", DeviceBirth(2));
  const Tool::Bridge::THostNode* node = host.FindNode("Lab", "n0");
  EXPECT_EQ(node->MetricCount, 4u);
  // Three metrics came with the node's birth, which leaves room for AI/00 and none for AI/01.
  EXPECT_EQ(node->Devices.at("card0").Metrics.size(), 1u);
  // card1 still exists, with no metrics: the limit refuses metrics and not the device, and `at`
  // would throw if it were missing.
  EXPECT_TRUE(node->Devices.at("card1").Metrics.empty());
  // 100 values equal to their seq, from 3 to 102, with rising timestamps. The history of 5 keeps
  // the newest, 98 to 102, and the birth's 1.5 is dropped with the older ones.
  for (std::uint64_t seq = 3; seq < 103; ++seq)
    host.Message("spBv1.0/Lab/DDATA/n0/card0", Data(seq, 1000, static_cast<double>(seq), false, 10000 + seq));
  const std::vector<Tool::Bridge::TSample> samples = node->Devices.at("card0").Find("AI/00")->History.Samples();
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(samples.front().Value, 98.0);
  EXPECT_EQ(samples.back().Value, 102.0);
  // Each limit is said once however often it is met.
  ASSERT_EQ(notices.size(), 2u) << notices[0];
  EXPECT_NE(notices[0].find("3 nodes"), std::string::npos);
  EXPECT_NE(notices[1].find("4 metrics"), std::string::npos);
}

}  // namespace
