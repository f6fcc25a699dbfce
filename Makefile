# Entry points; the work is done by the scripts in scripts/.
NAME ?= r1

.PHONY: build test lint bench

build:
	bash scripts/build

test:
	bash scripts/test

lint:
	bash scripts/lint

# Figures, not a test: about 9 minutes; BENCH_MINUTES=10 for the long memory run.
bench:
	bash scripts/bench
