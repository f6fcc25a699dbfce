# Entry points; the work is done by the scripts in scripts/, and for the soak and the benchmarks by
# those beside them (test/soak/run, bench/run, bench/run-link).
NAME ?= r1

.PHONY: build install deb test test-debian13 test-deb test-asan test-tsan lint run keys soak bench bench-link

build:
	bash scripts/build

# The install space of the build workspace: <workspace>/install.
install:
	bash scripts/build install

# The Debian packages vozevudu and vozevudu-motors-stand-in (root or not); scripts/deb says where.
deb:
	bash scripts/deb

test:
	bash scripts/test

# make test on Debian 13, in a chroot kept in /var/cache/vozevudu/debian13 (root only).
test-debian13:
	bash scripts/test-debian13

# The packages installed with apt-get on fresh Debian 12 and 13 chroots, their units (root only).
test-deb:
	bash scripts/test-deb

# The same suites built with AddressSanitizer and UndefinedBehaviorSanitizer, in a workspace of their
# own; a report in our code fails it (test/README.md, Sanitizers).
test-asan:
	VOZEVUDU_SANITIZER=asan bash scripts/test

# The same with ThreadSanitizer; test/sanitizers/tsan.supp holds what it ignores inside roscpp and
# its libraries.
test-tsan:
	VOZEVUDU_SANITIZER=tsan bash scripts/test

lint:
	bash scripts/lint

# Drive robot NAME from this terminal: make run NAME=r1; MAX_WAIT=0.7 keeps each key 0.7 s (make
# hands a variable of its command line or environment to the script; a prefix here would put a
# shell between make and the script, which Ctrl-Z would stop). exec: the script is make's own child,
# so that make's SIGTERM reaches it and its SIGHUP is seen by it (docs/ways-out.md).
run:
	exec bash scripts/run "$(NAME)"

# Only the keyboard node, against a robot's master: make keys NAME=r1 ROS_MASTER_URI=http://robot:11311
# (exec as for run).
keys:
	exec bash scripts/keys "$(NAME)"

# Both nodes for SOAK_MINUTES (default 10); not part of test.
soak:
	bash test/soak/run

# Figures, not a test: about 11 minutes; BENCH_MINUTES=10 for the long memory run.
bench:
	bash bench/run

# Figures across an emulated slow link (root only): about 10 minutes.
bench-link:
	bash bench/run-link
