// The host's suite tables: private to the host library.
#pragma once

#include <string>
#include <vector>

namespace tovrel::host {

class Host;

// Fills the host's five suite tables and its OfxHost record.
void installSuites(Host &host);
// Nulls the member named function in the host's tables; false if no suite
// has a member of that name.
bool nullSuiteFunction(Host &host, const std::string &function);
// Makes host the one that receives messages without a handle; with
// expected, only if expected is the current one (a host leaving).
void setCurrentHost(Host *host, Host *expected = nullptr);
// Every suite member name, suite by suite in declaration order.
const std::vector<std::string> &suiteFunctionNames();

}  // namespace tovrel::host
