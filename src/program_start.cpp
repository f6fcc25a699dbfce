#include "program_start.h"

#include <ros/init.h>
#include <ros/exception.h>

#include <algorithm>
#include <iostream>

namespace vozevudu
{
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
}  // namespace vozevudu
