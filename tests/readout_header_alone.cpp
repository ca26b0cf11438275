// Compiles the timing read-out's format with nothing before it: it must
// stand alone, with no host or plug-in headers.
#include "readout.h"

int tovrelReadoutHeaderStandsAlone() {
  return tov::readout::digits + static_cast<int>(sizeof tov::readout::zoom);
}
