// The parts of this build, in one place: the output jobs by print-to scheme,
// the page-description languages in the order they are tried on an input,
// the PCL5 translator and the markup reader.  Every job the run makes
// carries this table; nothing below the run learns of the parts otherwise.
#pragma once

#include "engine/job/translators.h"

namespace tessara::run {

// This build's table.
const job::translators& assembly();

// Installs the reader of SCAN sources and the fax sender's page renderer,
// the parts that call back into what lies above them; the start-up calls
// it once, before any input is opened.
void install_parts();

}  // namespace tessara::run
