// Compiles the zoom curve header with nothing before it: it must stand
// alone, with no host headers and no globals.
#include "zoom.h"

double tovrelZoomHeaderStandsAlone(double progress) {
  return tov::zoom(1.0, 2.0, progress, 1, 0);
}
