// The two message types as the generator builds them: identifiers, definition texts, wire bytes;
// and the bytes of the commands tavik_teleop sends.
#include <gtest/gtest.h>

#include "vozevudu/decisions/drive.h"

#include <motors/set_motors.h>
#include <ros/serialization.h>
#include <vozevudu/teleop_input.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
namespace ser = ros::serialization;

// The std_msgs/Header text both definitions embed. Debian's Header.msg has newer comments; a drift
// of the pinned copy shows up here.
const std::string kHeaderText =
    "================================================================================\n"
    "MSG: std_msgs/Header\n"
    "# Standard metadata for higher-level stamped data types.\n"
    "# This is generally used to communicate timestamped data \n"
    "# in a particular coordinate frame.\n"
    "# \n"
    "# sequence ID: consecutively increasing ID \n"
    "uint32 seq\n"
    "#Two-integer timestamp that is expressed as:\n"
    "# * stamp.secs: seconds (stamp_secs) since epoch\n"
    "# * stamp.nsecs: nanoseconds since stamp_secs\n"
    "# time-handling sugar is provided by the client library\n"
    "time stamp\n"
    "#Frame this data is associated with\n"
    "# 0: no frame\n"
    "# 1: global frame\n"
    "string frame_id\n"
    "\n";

// The message's own fields first, then the embedded type after its line of equals signs. Built
// from kHeaderText, so it has to be defined below it.
const std::string kTeleopInputText = "Header header\nchar last_key\n" + kHeaderText;

// Comments and empty lines count too, since the text is compared byte for byte with the generated
// one.
const std::string kSetMotorsText =
    "Header header\n"
    "\n"
    "# Set these to true if the motor should be updated\n"
    "bool fl_set\n"
    "bool fr_set\n"
    "bool bl_set\n"
    "bool br_set\n"
    "\n"
    "# The absolute motor speeds to set (-128 to 127)\n"
    "# TODO check that this is the correct range\n"
    "int8 fl_speed\n"
    "int8 fr_speed\n"
    "int8 bl_speed\n"
    "int8 br_speed\n"
    "\n" +
    kHeaderText;

// The buffer gets exactly the size that serializationLength announces. If that were too small, the
// stream would throw on the overrun; if too large, zero bytes would be left at the end and the
// comparison would fail.
template <class M>
Bytes serialized(const M& msg)
{
  Bytes out(ser::serializationLength(msg));
  ser::OStream stream(out.data(), out.size());
  ser::serialize(stream, msg);
  return out;
}

// The form that goes over a connection: a 4-byte little-endian length, then the message.
// message_start has to point just past the length, while num_bytes counts it in.
template <class M>
Bytes framed(const M& msg)
{
  ros::SerializedMessage framed_msg = ser::serializeMessage(msg);
  EXPECT_EQ(framed_msg.message_start, framed_msg.buf.get() + 4);
  return Bytes(framed_msg.buf.get(), framed_msg.buf.get() + framed_msg.num_bytes);
}

// The payload is taken by value because IStream wants a pointer to bytes that aren't const, and
// the callers pass temporaries.
vozevudu::teleop_input parsedTeleopInput(Bytes payload)
{
  vozevudu::teleop_input msg;
  ser::IStream stream(payload.data(), payload.size());
  ser::deserialize(stream, msg);
  return msg;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kZeroHeader(16, 0x00);  // seq, stamp.sec, stamp.nsec, frame_id length: all zero

// Peers compare type name and MD5 sum when they connect, so a changed value here means that nodes
// built with the old definition no longer pair with this one.
TEST(MessageIdentifiers, MatchWhatPeersPairBy)
{
  namespace mt = ros::message_traits;
  EXPECT_STREQ("vozevudu/teleop_input", mt::DataType<vozevudu::teleop_input>::value());
  EXPECT_STREQ("8c2b5d4451bdb6c87dcc9c33653ed7e9", mt::MD5Sum<vozevudu::teleop_input>::value());
  EXPECT_TRUE(mt::hasHeader<vozevudu::teleop_input>());
  // The traits can also be asked through a message object; both ways have to give the same sum.
  EXPECT_STREQ(mt::MD5Sum<vozevudu::teleop_input>::value(),
               mt::MD5Sum<vozevudu::teleop_input>::value(vozevudu::teleop_input()));

  EXPECT_STREQ("motors/set_motors", mt::DataType<motors::set_motors>::value());
  EXPECT_STREQ("f02654877538da4927e256db9c3d8c6b", mt::MD5Sum<motors::set_motors>::value());
  EXPECT_TRUE(mt::hasHeader<motors::set_motors>());
}

TEST(MessageIdentifiers, DefinitionTextsAreTheAdvertisedOnes)
{
  const std::string teleop_input = ros::message_traits::Definition<vozevudu::teleop_input>::value();
  const std::string set_motors = ros::message_traits::Definition<motors::set_motors>::value();
  // The header part has 603 bytes: 28 of the message's own make 631, and 265 make 868. The sizes
  // are checked first, so a changed length is reported as a plain number beside the long text.
  EXPECT_EQ(631u, teleop_input.size());
  EXPECT_EQ(868u, set_motors.size());
  EXPECT_EQ(kTeleopInputText, teleop_input);
  EXPECT_EQ(kSetMotorsText, set_motors);
}

struct WireCase
{
  const char* name;
  Bytes actual;
  Bytes expected;
};

vozevudu::teleop_input keyA()
{
  vozevudu::teleop_input msg;
  msg.last_key = 0x41;
  msg.header.stamp = ros::Time(2, 0);
  return msg;
}

vozevudu::teleop_input withFrame()
{
  vozevudu::teleop_input msg;
  msg.header.frame_id = "abc";
  msg.last_key = 0x7A;
  return msg;
}

// All four motors are marked as set, so a case varies the speeds alone.
motors::set_motors command(int8_t fl, int8_t fr, int8_t bl, int8_t br)
{
  motors::set_motors msg;
  msg.fl_set = msg.fr_set = msg.bl_set = msg.br_set = 1;
  msg.fl_speed = fl;
  msg.fr_speed = fr;
  msg.bl_speed = bl;
  msg.br_speed = br;
  return msg;
}

// Takes in both ends of the sign handling: -128 goes out as 0x80, -1 as 0xFF.
motors::set_motors commandWithFrame()
{
  motors::set_motors msg = command(-128, -1, 1, 2);
  msg.header.frame_id = "abc";
  return msg;
}

// Twelve zero bytes for seq and stamp, the length 3 as four little-endian bytes, then the letters
// without a terminating zero: 19 bytes.
const Bytes kFrameHeader = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};

class WireLayout : public testing::TestWithParam<WireCase>
{
};

TEST_P(WireLayout, BytesAreAsPeersExpect)
{
  EXPECT_EQ(GetParam().expected, GetParam().actual);
}

// An empty header takes 16 bytes, so a teleop_input has 16 + 1 = 17 (0x11) and a set_motors 16 + 4
// flags + 4 speeds = 24 (0x18); these are the lengths in front of the framed cases. Negative
// speeds are two's complement: -100 is 256 - 100 = 156, 0x9C. In the framed key case the 2 of the
// stamp stands at byte 8, after the frame's length and seq.
INSTANTIATE_TEST_SUITE_P(
    Messages, WireLayout,
    testing::Values(
        WireCase{"teleop_input_default", serialized(vozevudu::teleop_input()), Bytes(17, 0x00)},
        WireCase{"teleop_input_default_framed", framed(vozevudu::teleop_input()),
                 concat({{0x11, 0, 0, 0}, Bytes(17, 0x00)})},
        WireCase{
            "teleop_input_key_A_at_2s", serialized(keyA()), {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41}},
        WireCase{"teleop_input_key_A_framed", framed(keyA()), {0x11, 0, 0, 0, 0, 0, 0, 0, 2, 0,   0,
                                                               0,    0, 0, 0, 0, 0, 0, 0, 0, 0x41}},
        WireCase{"teleop_input_frame_id", serialized(withFrame()), concat({kFrameHeader, {0x7A}})},
        WireCase{"set_motors_default", serialized(motors::set_motors()), Bytes(24, 0x00)},
        WireCase{"set_motors_default_framed", framed(motors::set_motors()), concat({{0x18, 0, 0, 0}, Bytes(24, 0x00)})},
        WireCase{"set_motors_speeds", serialized(command(100, -100, 0, 127)),
                 concat({kZeroHeader, {1, 1, 1, 1, 0x64, 0x9C, 0x00, 0x7F}})},
        WireCase{"set_motors_extremes", serialized(command(-128, -1, 0, 0)),
                 concat({kZeroHeader, {1, 1, 1, 1, 0x80, 0xFF, 0x00, 0x00}})},
        WireCase{"set_motors_frame_id", serialized(commandWithFrame()),
                 concat({kFrameHeader, {1, 1, 1, 1, 0x80, 0xFF, 0x01, 0x02}})}),
    [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

struct CommandCase
{
  const char* name;
  vozevudu::DriveSpeeds speeds;
  Bytes expected;
};

// A key without a row is reported here, and the 99s returned in its place (0x63 on the wire) match
// none of the expected bytes, so the test goes on to its other cases without following a null
// pointer.
vozevudu::DriveSpeeds rowOf(char key)
{
  const vozevudu::DriveSpeeds* row = vozevudu::drive_speeds(key);
  EXPECT_NE(nullptr, row) << key;
  return row ? *row : vozevudu::DriveSpeeds{99, 99, 99, 99};
}

// A speed goes out as its low 8 bits: 200 becomes 0xC8, read as -56, and -200 becomes 0x38, read
// as 56. The rows of the keys use equal speeds for several motors and can't show two fields
// swapped; the case with 1, 2, 3, 4 can, in the order fl, fr, bl, br.
TEST(Commands, EachRowGoesOutWithEveryMotorSetAndItsSpeedsWrapped)
{
  const CommandCase cases[] = {
      {"up", rowOf('A'), concat({kZeroHeader, {1, 1, 1, 1, 0x38, 0x38, 0x38, 0x38}})},
      {"down", rowOf('B'), concat({kZeroHeader, {1, 1, 1, 1, 0xC8, 0xC8, 0xC8, 0xC8}})},
      {"right", rowOf('C'), concat({kZeroHeader, {1, 1, 1, 1, 0x38, 0xC8, 0x38, 0xC8}})},
      {"left", rowOf('D'), concat({kZeroHeader, {1, 1, 1, 1, 0xC8, 0x38, 0xC8, 0x38}})},
      {"zero", vozevudu::kStopped, concat({kZeroHeader, {1, 1, 1, 1, 0, 0, 0, 0}})},
      // Each motor in its own field (the narrowing of other values: test_drive.cpp, WireSpeed).
      {"one speed per motor", {1, 2, 3, 4}, concat({kZeroHeader, {1, 1, 1, 1, 0x01, 0x02, 0x03, 0x04}})},
  };
  for (const CommandCase& c : cases)
    EXPECT_EQ(c.expected, serialized(vozevudu::commandFor(c.speeds))) << c.name;
}

TEST(TeleopInputReading, EveryKeyByteSurvivesARoundTrip)
{
  // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
  // end.
  for (int byte = 0x00; byte <= 0xFF; ++byte)
  {
    vozevudu::teleop_input sent;
    sent.last_key = static_cast<uint8_t>(byte);
    // Seconds and nanoseconds are both non-zero and differ, so a lost or swapped half shows up.
    sent.header.stamp = ros::Time(1700000000, 123);
    const vozevudu::teleop_input received = parsedTeleopInput(serialized(sent));
    EXPECT_EQ(byte, received.last_key);
    EXPECT_EQ(sent.header.stamp, received.header.stamp);
  }
}

}  // namespace
