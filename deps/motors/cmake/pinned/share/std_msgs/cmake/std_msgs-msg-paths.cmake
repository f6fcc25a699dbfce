# Read by generate_messages in place of the installed std_msgs' own file of this name: the messages
# of std_msgs are those beside this folder (the pinned Header.msg).
set(std_msgs_MSG_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../msg")
set(std_msgs_MSG_DEPENDENCIES)
