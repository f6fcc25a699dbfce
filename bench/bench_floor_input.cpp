// The floor's keyboard hop: reads its terminal as the keyboard node does (no echo, non-canonical,
// a 100 ms poll) and publishes each byte, time-stamped, on <name>/teleop_input. Nothing else.
#include <ros/ros.h>
#include <vozevudu/teleop_input.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv)
{
  if (argc != 2)
    return 2;
  ros::init(argc, argv, std::string(argv[1]) + "_floor_input");
  ros::NodeHandle node;
  ros::Publisher pub = node.advertise<vozevudu::teleop_input>(std::string(argv[1]) + "/teleop_input", 10);
  termios cooked, raw;
  tcgetattr(0, &cooked);
  raw = cooked;
  raw.c_lflag &= ~(ICANON | ECHO);
  tcsetattr(0, TCSANOW, &raw);
  while (ros::ok())
  {
    pollfd wait = {0, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0)
      continue;
    char key;
    if (read(0, &key, 1) != 1)
      break;
    vozevudu::teleop_input msg;
    msg.last_key = static_cast<uint8_t>(key);
    msg.header.stamp = ros::Time::now();
    pub.publish(msg);
    ros::spinOnce();
  }
  tcsetattr(0, TCSANOW, &cooked);
  return 0;
}
