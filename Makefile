# Entry points; the work is done by the scripts in scripts/.
NAME ?= r1

.PHONY: build test lint

build:
	bash scripts/build

test:
	bash scripts/test

lint:
	bash scripts/lint
