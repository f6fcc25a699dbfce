// The floor's command hop: relays each cursor-key byte from <name>/teleop_input at once as one
// motors/set_motors command on <name>/set_motors, and sends the zero command from a one-shot timer
// at the key's stamp + 0.5 s. Event-driven (ros::spin), no loop of its own.
#include <motors/set_motors.h>
#include <ros/ros.h>
#include <vozevudu/teleop_input.h>

namespace
{
ros::Publisher g_pub;
ros::Timer g_stop_timer;

void publishSpeeds(int8_t fl, int8_t fr, int8_t bl, int8_t br)
{
  motors::set_motors command;
  command.fl_set = command.fr_set = command.bl_set = command.br_set = true;
  command.fl_speed = fl;
  command.fr_speed = fr;
  command.bl_speed = bl;
  command.br_speed = br;
  g_pub.publish(command);
}

void onStopTimer(const ros::TimerEvent& /*event*/)
{
  publishSpeeds(0, 0, 0, 0);
}

void onKey(const vozevudu::teleop_input::ConstPtr& msg)
{
  const int8_t s = 56;  // 200 on the wire's int8
  switch (msg->last_key)
  {
    case 'A':
      publishSpeeds(s, s, s, s);
      break;
    case 'B':
      publishSpeeds(-s, -s, -s, -s);
      break;
    case 'C':
      publishSpeeds(s, -s, s, -s);
      break;
    case 'D':
      publishSpeeds(-s, s, -s, s);
      break;
    default:
      return;
  }
  g_stop_timer.stop();
  const ros::Duration left = msg->header.stamp + ros::Duration(0.5) - ros::Time::now();
  if (left <= ros::Duration(0))
  {
    publishSpeeds(0, 0, 0, 0);
    return;
  }
  g_stop_timer.setPeriod(left);
  g_stop_timer.start();
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
    return 2;
  ros::init(argc, argv, std::string(argv[1]) + "_floor_relay");
  ros::NodeHandle node;
  g_pub = node.advertise<motors::set_motors>(std::string(argv[1]) + "/set_motors", 10);
  g_stop_timer = node.createTimer(ros::Duration(0.5), onStopTimer, true, false);
  ros::Subscriber sub = node.subscribe(std::string(argv[1]) + "/teleop_input", 10, onKey);
  ros::spin();
  g_stop_timer.stop();
  g_pub.shutdown();
  return 0;
}
