// Round trips and wire details of the stream protocol that the collector depends on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "proto/metrics/v1/metrics.grpc.pb.h"
#include "proto/metrics/v1/metrics.pb.h"

namespace pb = zelqora::metrics::v1;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed
// parse the caller still gets a message back, so its own checks may fail too.
template <class M>
M RoundTrip(const M& in) {
  std::string bytes;
  EXPECT_TRUE(in.SerializeToString(&bytes));
  M out;
  EXPECT_TRUE(out.ParseFromString(bytes));
  return out;
}

// A length-delimited string field as raw bytes (short strings only).
std::string StringField(int number, const std::string& s) {
  std::string out;
  // The tag is the field number shifted left by three, plus wire type 2: field 1 gives 0x0a and
  // field 4 gives 0x22. One byte holds numbers up to 15; 16 would need a two-byte varint.
  out.push_back(static_cast<char>((number << 3) | 2));
  // The length is a varint as well, so a single byte is right up to 127.
  out.push_back(static_cast<char>(s.size()));
  out += s;
  return out;
}

}  // namespace

TEST(MetricsProto, SchemaNamesAndService) {
  const auto* file = pb::MetricsBatch::descriptor()->file();
  EXPECT_EQ(file->name(), "proto/metrics/v1/metrics.proto");
  EXPECT_EQ(file->package(), "zelqora.metrics.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  // Counts top-level messages. The entry type that protobuf generates for the params map is nested
  // inside AgentCommand and isn't among the eight.
  EXPECT_EQ(file->message_type_count(), 8);
  EXPECT_EQ(file->enum_type_count(), 1);
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "zelqora.metrics.v1.MetricsCollector");
  ASSERT_EQ(svc->method_count(), 1);
  EXPECT_TRUE(svc->method(0)->client_streaming());
  EXPECT_TRUE(svc->method(0)->server_streaming());
  EXPECT_EQ(svc->method(0)->input_type(), pb::MetricsBatch::descriptor());
  EXPECT_EQ(svc->method(0)->output_type(), pb::AgentCommand::descriptor());
  EXPECT_STREQ(pb::MetricsCollector::service_full_name(), "zelqora.metrics.v1.MetricsCollector");
}

// Peers match fields by number and wire type, so changing either breaks those built from the
// earlier schema. The rows take a sample of the nested metric messages; the field counts at the
// end catch a field added to or removed from those.
TEST(MetricsProto, FieldNumbersAndTypes) {
  using FD = google::protobuf::FieldDescriptor;
  struct Row {
    const google::protobuf::Descriptor* msg;
    const char* field;
    int number;
    FD::Type type;
    bool repeated;
  };
  const Row rows[] = {
      {pb::MetricsBatch::descriptor(), "agent_id", 1, FD::TYPE_STRING, false},
      {pb::MetricsBatch::descriptor(), "vm_id", 2, FD::TYPE_STRING, false},
      {pb::MetricsBatch::descriptor(), "org_id", 3, FD::TYPE_STRING, false},
      {pb::MetricsBatch::descriptor(), "region", 4, FD::TYPE_STRING, false},
      {pb::MetricsBatch::descriptor(), "timestamp_ms", 5, FD::TYPE_INT64, false},
      {pb::MetricsBatch::descriptor(), "system", 6, FD::TYPE_MESSAGE, false},
      {pb::MetricsBatch::descriptor(), "disks", 7, FD::TYPE_MESSAGE, true},
      {pb::MetricsBatch::descriptor(), "networks", 8, FD::TYPE_MESSAGE, true},
      {pb::MetricsBatch::descriptor(), "gpus", 9, FD::TYPE_MESSAGE, true},
      {pb::MetricsBatch::descriptor(), "agent", 10, FD::TYPE_MESSAGE, false},
      {pb::MetricsBatch::descriptor(), "top_processes", 11, FD::TYPE_MESSAGE, true},
      {pb::SystemMetrics::descriptor(), "mem_total_bytes", 3, FD::TYPE_UINT64, false},
      {pb::SystemMetrics::descriptor(), "process_count", 11, FD::TYPE_UINT32, false},
      {pb::SystemMetrics::descriptor(), "uptime_seconds", 15, FD::TYPE_UINT64, false},
      {pb::DiskMetrics::descriptor(), "write_iops", 11, FD::TYPE_UINT64, false},
      {pb::NetworkMetrics::descriptor(), "mac_address", 11, FD::TYPE_STRING, false},
      {pb::GPUMetrics::descriptor(), "power_draw_watts", 9, FD::TYPE_UINT32, false},
      {pb::GPUMetrics::descriptor(), "driver_version", 14, FD::TYPE_STRING, false},
      {pb::AgentMetrics::descriptor(), "collection_interval_ms", 6, FD::TYPE_UINT32, false},
      {pb::AgentMetrics::descriptor(), "wal_bytes", 7, FD::TYPE_INT64, false},
      {pb::AgentMetrics::descriptor(), "uptime_secs", 8, FD::TYPE_INT64, false},
      {pb::ProcessMetrics::descriptor(), "status", 7, FD::TYPE_STRING, false},
      {pb::AgentCommand::descriptor(), "command_id", 1, FD::TYPE_STRING, false},
      {pb::AgentCommand::descriptor(), "type", 2, FD::TYPE_ENUM, false},
      {pb::AgentCommand::descriptor(), "params", 3, FD::TYPE_MESSAGE, true},
  };
  for (const Row& r : rows) {
    const FD* f = r.msg->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr) << r.msg->name() << "." << r.field;
    EXPECT_EQ(f->number(), r.number) << r.field;
    EXPECT_EQ(f->type(), r.type) << r.field;
    EXPECT_EQ(f->is_repeated(), r.repeated) << r.field;
    // Scalars must have no presence: a zero is then not sent and can't be told from an unset
    // field. Marking one optional in the schema would fail here, while sub-messages do track
    // presence.
    EXPECT_FALSE(f->has_presence() && f->type() != FD::TYPE_MESSAGE) << r.field;
  }
  EXPECT_EQ(pb::SystemMetrics::descriptor()->field_count(), 15);
  EXPECT_EQ(pb::DiskMetrics::descriptor()->field_count(), 11);
  EXPECT_EQ(pb::NetworkMetrics::descriptor()->field_count(), 11);
  EXPECT_EQ(pb::GPUMetrics::descriptor()->field_count(), 14);
  EXPECT_EQ(pb::AgentMetrics::descriptor()->field_count(), 8);
  EXPECT_EQ(pb::ProcessMetrics::descriptor()->field_count(), 7);
  // In descriptors a map is a repeated message of key/value entries, which is why the params row
  // expects TYPE_MESSAGE and repeated.
  EXPECT_TRUE(pb::AgentCommand::descriptor()->FindFieldByName("params")->is_map());
}

TEST(MetricsProto, ZeroFiguresKeepIdentityAndSubMessagePresence) {
  pb::MetricsBatch in;
  in.set_agent_id("a-1");
  in.set_vm_id("vm-1");
  in.set_org_id("org");
  in.set_region("eu");
  in.mutable_system();  // present, every figure zero
  pb::MetricsBatch out = RoundTrip(in);
  EXPECT_EQ(out.agent_id(), "a-1");
  EXPECT_EQ(out.vm_id(), "vm-1");
  EXPECT_EQ(out.org_id(), "org");
  EXPECT_EQ(out.region(), "eu");
  EXPECT_TRUE(out.has_system());
  EXPECT_EQ(out.system().ByteSizeLong(), 0u);
  // Never touched, so absent, which a reader can tell from a present message full of zeros.
  EXPECT_FALSE(out.has_agent());

  // The present empty sub-message is an empty length-delimited field 6.
  pb::MetricsBatch only_system;
  only_system.mutable_system();
  // The tag 6 << 3 | 2 is 0x32 and the length is 0. The explicit size is needed because the string
  // constructor would otherwise stop at the NUL byte.
  EXPECT_EQ(only_system.SerializeAsString(), std::string("\x32\x00", 2));
}

TEST(MetricsProto, WireEncodingOfScalarKinds) {
  pb::MetricsBatch b;
  // The tag 5 << 3 | 0 is 0x28. All 64 bits are set, and at seven bits a byte they take nine 0xff
  // bytes and a last 0x01: eleven bytes with the tag.
  b.set_timestamp_ms(-1);
  // A negative int64 is the ten-byte two's-complement varint.
  EXPECT_EQ(b.SerializeAsString(), std::string("\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));

  pb::SystemMetrics s;
  // Field 1 as a double has the tag 1 << 3 | 1 = 0x09. The value 1.0 is 0x3ff0000000000000, so its
  // last two bytes on the wire are f0 3f.
  s.set_cpu_usage_pct(1.0);  // wire type 1, little-endian IEEE 754
  EXPECT_EQ(s.SerializeAsString(), std::string("\x09\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));

  // Fields go out in ascending number order whatever order they were set in.
  pb::MetricsBatch ordered;
  ordered.set_region("r");
  ordered.set_agent_id("a");
  EXPECT_EQ(ordered.SerializeAsString(), StringField(1, "a") + StringField(4, "r"));
}

TEST(MetricsProto, NegativeInt64FieldsRoundTrip) {
  pb::MetricsBatch in;
  in.set_timestamp_ms(-1234567890123);
  in.mutable_agent()->set_wal_bytes(-5);
  in.mutable_agent()->set_uptime_secs(INT64_MIN);
  pb::MetricsBatch out = RoundTrip(in);
  EXPECT_EQ(out.timestamp_ms(), -1234567890123);
  EXPECT_EQ(out.agent().wal_bytes(), -5);
  EXPECT_EQ(out.agent().uptime_secs(), INT64_MIN);
}

TEST(MetricsProto, UnknownCommandTypeKeepsItsNumber) {
  // field 2 (varint) = 9
  pb::AgentCommand cmd;
  ASSERT_TRUE(cmd.ParseFromString(std::string("\x10\x09", 2)));
  // The enum is open: a number outside the schema is stored as it came, not dropped or turned into
  // zero. Code that switches on type() has to expect such values.
  EXPECT_EQ(static_cast<int>(cmd.type()), 9);
  EXPECT_FALSE(pb::CommandType_IsValid(cmd.type()));
  EXPECT_EQ(RoundTrip(cmd).type(), 9);
}

TEST(MetricsProto, RepeatedMapKeyLastWins) {
  auto entry = [](const std::string& k, const std::string& v) {
    // A map entry is itself a message with the key in field 1 and the value in field 2. Here that
    // is 13 + 6 = 19 bytes, which fits the one-byte length written below.
    std::string e = StringField(1, k) + StringField(2, v);
    std::string field;
    field.push_back(static_cast<char>((3 << 3) | 2));
    field.push_back(static_cast<char>(e.size()));
    return field + e;
  };
  pb::AgentCommand cmd;
  ASSERT_TRUE(cmd.ParseFromString(entry("interval_ms", "1000") + entry("interval_ms", "7000")));
  ASSERT_EQ(cmd.params().size(), 1u);
  EXPECT_EQ(cmd.params().at("interval_ms"), "7000");
}

TEST(MetricsProto, UnknownFieldsSurviveDecoding) {
  // field 99, varint 1, appended to a batch
  std::string bytes = StringField(1, "a") + std::string("\x98\x06\x01", 3);
  pb::MetricsBatch b;
  ASSERT_TRUE(b.ParseFromString(bytes));
  EXPECT_EQ(b.agent_id(), "a");
  // Unknown fields are written after the known ones, so the bytes match exactly because field 99
  // came last in the input.
  EXPECT_EQ(b.SerializeAsString(), bytes);
}

TEST(MetricsProto, DecoderRefusesInvalidUTF8) {
  pb::MetricsBatch b;
  // 0xff occurs nowhere in valid UTF-8. A string field is checked for this and fails the whole
  // parse, whereas a bytes field would take it.
  EXPECT_FALSE(b.ParseFromString(StringField(1, "ab\xff")));
}
