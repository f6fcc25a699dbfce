/*
 * Takes a node from its command line to its work: runForRobot strips the ROS arguments, finds the
 * robot name, asks the program's own start check, and only then calls ros::init and hands over to
 * run. The two parameter readers resolve private names, which depend on the node's name, so they
 * belong after ros::init, inside run. Both give the fallback and true for an unset parameter, and
 * a line on stderr and false for an unusable one.
 */
#include "vozevudu/graph/program_start.h"

#include <ros/exception.h>
#include <ros/init.h>
#include <ros/names.h>
#include <ros/param.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace vozevudu
{
// The help test is needed besides the count: {prog, --help} also has two entries and would make
// --help the robot name. tavikname is left alone on false.
bool robotNameFrom(const std::vector<std::string>& args, std::string& tavikname)
{
  // args[0] is the program itself.
  const bool help = std::any_of(args.begin() + std::min<size_t>(1, args.size()), args.end(),
                                [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
  if (help || args.size() != 2)
    return false;
  tavikname = args[1];
  return true;
}

int runForRobot(int argc, char** argv, const Program& program, const std::function<int(const std::string&)>& run)
{
  std::vector<std::string> args;
  // Remappings are dropped from the copy in args only, so "prog r1 __ns:=/a" still counts as two
  // entries.
  ros::removeROSArgs(argc, argv, args);
  std::string tavikname;
  if (!robotNameFrom(args, tavikname))
  {
    for (const std::string& line : program.about)
      std::cout << line << std::endl;
    std::cout << "Usage: " << argv[0] << " <tavikname>" << std::endl;
    return 0;
  }
  if (program.can_start && !program.can_start())
    return 1;

  try
  {
    // The whole command line: roscpp takes its own arguments from it.
    ros::init(argc, argv, tavikname + program.node_suffix, program.init_options);
    return run(tavikname);
  }
  catch (const ros::Exception& e)
  {
    // A robot name that ROS refuses in a node or topic name ends here, before anything is on the graph.
    std::cerr << program.name << ": cannot start for robot name '" << tavikname << "': " << e.what() << std::endl;
    return 1;
  }
}

bool numberParameter(const Program& program, const std::string& name, double fallback, bool zero_allowed,
                     const std::string& must_be, double& value, double largest, double smallest)
{
  // Not through a NodeHandle: the first one starts the node, and its end would shut the node down.
  const std::string resolved = ros::names::resolve("~" + name);
  XmlRpc::XmlRpcValue given;
  value = fallback;
  if (!ros::param::get(resolved, given))
    return true;
  bool number = true;
  // An integer is taken too: a parameter set to 5 is not stored as a double.
  if (given.getType() == XmlRpc::XmlRpcValue::TypeInt)
    value = static_cast<int>(given);
  else if (given.getType() == XmlRpc::XmlRpcValue::TypeDouble)
    value = static_cast<double>(given);
  else
    number = false;
  // zero_allowed lifts only the sign test: 0 must still reach smallest. On false, value holds a
  // refused number, not the fallback.
  if (number && std::isfinite(value) && (value > 0 || (zero_allowed && value == 0)) && value >= smallest &&
      value <= largest)
    return true;
  std::cerr << program.name << ": the parameter " << resolved << " must be " << must_be << ", not " << given
            << std::endl;
  return false;
}

bool boolParameter(const Program& program, const std::string& name, bool fallback, bool& value)
{
  const std::string resolved = ros::names::resolve("~" + name);
  XmlRpc::XmlRpcValue given;
  value = fallback;
  if (!ros::param::get(resolved, given))
    return true;
  if (given.getType() == XmlRpc::XmlRpcValue::TypeBoolean)
  {
    value = static_cast<bool>(given);
    return true;
  }
  // 0 and 1 pass as booleans; 2 is refused and value stays at the fallback.
  if (given.getType() == XmlRpc::XmlRpcValue::TypeInt && (static_cast<int>(given) == 0 || static_cast<int>(given) == 1))
  {
    value = static_cast<int>(given) == 1;
    return true;
  }
  std::cerr << program.name << ": the parameter " << resolved << " must be true or false, not " << given << std::endl;
  return false;
}
}  // namespace vozevudu
