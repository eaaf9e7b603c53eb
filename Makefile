BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench fuzz format clean

deps:
	bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillory-server
	$(abspath $(BUILD_DIR))/quillory-server

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	bash bench/run-all

# Fuzzing: a clang build of the fuzz programs in its own folder, each run for FUZZ_SECONDS with
# its saved inputs as seeds. New inputs go to $(FUZZ_DIR)/corpus, failing ones to
# $(FUZZ_DIR)/crashes; keep a failing input under tests/fuzz/corpus/<target>/ once it is mended.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= frontmatter json import rfc3339 provider_page

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DQUILLORY_FUZZ=ON

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/crashes/$$t; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  $(abspath $(FUZZ_DIR))/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=$(FUZZ_DIR)/crashes/$$t/ $(FUZZ_DIR)/corpus/$$t tests/fuzz/corpus/$$t; \
	done

# Formatting: clang-format 19 (from scripts/install-deps) applies .clang-format to the lines of
# src, tests and bench that differ from FORMAT_BASE (from the commit where the branch left it),
# changed or added lines of the files git knows (a new file once it is added), in the working
# tree; every other line stays as it is. git-clang-format exits with 1 when it changed a file.
FORMAT_BASE ?= main

format: deps
	status=0; git-clang-format-19 --force --binary clang-format-19 --extensions cpp,h \
	  "$$(git merge-base HEAD $(FORMAT_BASE))" -- src tests bench || status=$$?; \
	test $$status -le 1

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
