#pragma once

// The GLib owners moved to "glib_ptr.hpp" beside the backend; this name stays until the last
// shell source includes that one directly.
#include "glib_ptr.hpp"
