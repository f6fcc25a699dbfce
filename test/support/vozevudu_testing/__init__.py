"""Test support of the vozevudu package: what the integration tests, the reliability suite, the soak
and the benchmarks share, one module for each kind of thing (workspace, waiting, folders,
processes, graph, tcpros, messages, keys, terminal, netns, link, key_sender); test/README.md says
what each holds. It builds on the product's own module for the ROS wire, scripts/ros_wire.py.

Pytest finds the package through the pythonpath setting of test/pytest.ini; the tools outside
pytest (test/soak/run, bench/run, bench/run-link, workspace.with_support_on_path) put test/support
and scripts on PYTHONPATH.
"""
