"""Test support of the vozevudu package: what the integration tests, the reliability suite, the soak
and the benchmarks share. Each module holds one kind of thing:

- workspace: where the programs under test are (the build workspace and its devel space);
- waiting: wait_for, the one way to wait for a condition;
- folders: temporary folders that are removed with everything in them;
- processes: Process, the one wrapper of a started program, and what /proc tells of processes;
- graph: private ROS masters, the test process's own rospy node (simulated clock, key publishers
  and listeners) and what nodes report of their connections;
- tcpros: subscribers that read topics straight off their TCPROS sockets (the command reader, the
  key tap) and the kernel's view of a TCP connection;
- messages: the two message types on the wire: checksums, and the bytes of commands and keys;
- keys: the cursor keys, the rows of speeds they drive, and key repeat;
- terminal: terminal settings, the keyboard node in a terminal of its own, a held key;
- netns, link: hosts made of network namespaces, and a slow link between them (root only);
- key_sender: a key publisher run as a process of its own (python3 -m vozevudu_testing.key_sender).

Pytest finds the package through the pythonpath setting of test/pytest.ini; the tools outside
pytest (scripts/soak, scripts/bench, scripts/bench-link) put test/support on PYTHONPATH.
"""
