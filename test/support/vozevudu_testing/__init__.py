"""Test support of the vozevudu package: what the integration tests, the reliability suite, the soak
and the benchmarks share, one module for each kind of thing (workspace, waiting, folders,
processes, graph, tcpros, messages, keys, terminal, netns, link, key_sender); test/README.md says
what each holds.

Pytest finds the package through the pythonpath setting of test/pytest.ini; the tools outside
pytest (scripts/soak, scripts/bench, scripts/bench-link) put test/support on PYTHONPATH.
"""
