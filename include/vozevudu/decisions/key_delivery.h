// Whether a key came late over the link, told from the stamps and arrivals of the keys in order.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_KEY_DELIVERY_H
#define VOZEVUDU_DECISIONS_KEY_DELIVERY_H

#include <ros/time.h>

#include <cstdint>

namespace vozevudu
{
// Whether a key came late over the link rather than stamped by a clock out of step: the two look
// alike in one key (its stamp old at its arrival), but not in a stream of keys. A clock offset delays
// every key alike; a link that held keys back (lost, then TCP's retransmission) delivers them at
// once when it comes back, though they were typed apart (a held key's repeats), each older than the
// one after it. Fed every key in order of arrival; late() tells of the key just noted.
class KeyDelivery
{
public:
  // Notes a key stamped stamp that arrived at arrival; true when it came late over the link: its
  // delay (arrival - stamp) differs by more than kDelayChange from that of a key typed less than
  // kSteadyClock before it (no clock moves that much in that time), or it arrived with the key
  // before it although typed kTypedApart or more after it. The bytes of one key (typed less than
  // kTypedApart apart) share the verdict of its first byte.
  bool late(const ros::Time& stamp, const ros::Time& arrival);

  static constexpr int64_t kDelayChange = 100000000;   // 0.1 s in ns
  static constexpr int64_t kSteadyClock = 1000000000;  // 1 s in ns
  static constexpr int64_t kTypedApart = 10000000;     // 10 ms in ns: a key's bytes come closer

private:
  bool seen_ = false;
  bool late_ = false;
  int64_t stamp_ = 0;
  int64_t arrival_ = 0;
};

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_KEY_DELIVERY_H
