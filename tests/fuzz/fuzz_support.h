// What the driver fuzz targets share: the hosted machine set up as a test program's entry
// sets it up, the input's bytes as register answers, and the checks that turn what went
// wrong into a crash libFuzzer records (with the input that caused it).
//
// A fault is a sanitizer report (the build's own), a panic whose message is not on the
// target's list of states the kernel rightly refuses, a fixture check that failed (the
// leak checks of mbufs, clusters and DMA memory among them), or a run past libFuzzer's
// time limit.
#pragma once

#include "tests/host/support/hosted.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <initializer_list>

namespace fuzz {

// At the start of every input: the port-write log emptied; once per process: the console,
// the machine past autoconfiguration, level none.
void init_machine();

// The register answers: while installed, every port read takes one byte of the input that
// says whether the model's answer stands (most often, so that the driver gets far), is
// replaced by the input's word, or has the input's bits flipped. An exhausted input leaves
// the model's answers.
class port_answers {
public:
    explicit port_answers(FuzzedDataProvider& in);
    ~port_answers();
    port_answers(const port_answers&) = delete;
    port_answers& operator=(const port_answers&) = delete;
};

// Runs fn; a panic is caught and its message checked against `allowed` (prefixes), and the
// run aborted when it is not there. Returns false when fn panicked.
bool guarded(const char* what, const std::function<void()>& fn,
             std::initializer_list<const char*> allowed = {});

// Aborts when a fixture check failed since the last call (GoogleTest records the failures
// of checks made outside a running test in its ad hoc result). Failures raised in files
// whose names contain one of `not_faults` are passed over: a chip model's complaints about
// the driver breaking the bus protocol, which a driver fed hostile register values rightly
// does.
void check_fixture(const char* what, std::initializer_list<const char*> not_faults = {});

// The same for the network drivers' targets, where the input answers for every chip: the chip
// models' own checks (files *_model.cc but the DMA tag's, and the board models some fixture
// headers hold) are passed over.
void check_chip_fixture(const char* what);

// After a fixture that releases a driver without detaching it: the device records left on
// the device list are freed and their units given back, so that every input starts again at
// unit 0 and kernel memory does not run out over a long run.
void free_devices();

// Aborts with the message.
[[noreturn]] void fault(const char* what, const std::string& detail);

}  // namespace fuzz
