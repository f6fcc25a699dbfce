// What every program of this package does before its node runs: its command line, its node name
// and the one line that reports a robot name roscpp refuses.
#ifndef VOZEVUDU_GRAPH_PROGRAM_START_H
#define VOZEVUDU_GRAPH_PROGRAM_START_H

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vozevudu
{
struct Program
{
  std::string name;                // the program, as its error line names it
  std::string node_suffix;         // the node is the robot name followed by this
  std::vector<std::string> about;  // the usage text's lines ahead of "Usage: ..."
  uint32_t init_options;           // ros::init's options
  // When set, asked once the robot name is read and before ros::init: false ends the program with
  // status 1 (it has said why, in one line on standard error).
  std::function<bool()> can_start = {};
};

// The robot name, when the command line holds exactly one argument besides roscpp's own (remaps,
// __ns:=, __name:=, _param:=, which roslaunch and users add) and asks for no help.
bool robotNameFrom(const std::vector<std::string>& args, std::string& tavikname);

// Runs the program: with a robot name, program.can_start (when set), ros::init under the node name and
// then run(tavikname), whose result is the exit status; otherwise the usage text on standard output and status 0,
// before anything joins the graph. A robot name roscpp refuses is one line on standard error, status 1.
int runForRobot(int argc, char** argv, const Program& program, const std::function<int(const std::string&)>& run);
// The private parameter ~name as a number (an integer is taken too): fallback when it is not set.
// A value that is not a number, is negative, is 0 when zero is not allowed, or lies outside smallest
// to largest is one line on standard error, naming the program and what the value must be, and false.
bool numberParameter(const Program& program, const std::string& name, double fallback, bool zero_allowed,
                     const std::string& must_be, double& value,
                     double largest = std::numeric_limits<double>::infinity(), double smallest = 0);

// The private parameter ~name as a bool (an integer 0 or 1 is taken too): fallback when it is not
// set. Any other value is one line on standard error, naming the program, and false.
bool boolParameter(const Program& program, const std::string& name, bool fallback, bool& value);
}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_PROGRAM_START_H
