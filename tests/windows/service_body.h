#pragma once
// The test program doubles as the service under test: the Service Control Manager starts it as
// "<program> --config <path>", and it then runs winsvc::Run with a fake run function whose
// behaviour the file at <path> chooses:
//   "ok"   - run until the service is told to stop, then return the cancellation;
//   "fail" - return an error at once.
// It leaves marker files beside the configuration file: "running" when the run function
// starts, "stopped" when it has seen the stop signal, "is-service" holding 1 or 0 (the answer
// of IsWindowsService), "environment" holding the variable ZELQORA_TEST_ENVIRONMENT as the
// service got it ("<unset>" without), and its log in "service.log".

#include <string>

namespace zelqora::wintest {

// Serves as the test service; the process's exit status.
int RunServiceBody(const std::string& config_path);

// The marker file `name` beside the configuration file `configPath`.
std::string MarkerPath(const std::string& config_path, const std::string& name);

}  // namespace zelqora::wintest
