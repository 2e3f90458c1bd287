// The archive extractor: unpacks a package into a destination folder with the
// rules that keep every entry inside it, and words its errors as
// "<step message>: <reason>".
#pragma once

#include <string>

#include "archive/stream.h"
#include "host/error.h"

namespace extract {

// Unpacks the ZIP archive |package| into the folder |dest|.
host::Error UnpackZip(const archive::Source& package, const std::string& dest);

// Unpacks the gzip stream |package| into |dest|: a tar archive as a tree,
// anything else written whole as the single file |dest|.
host::Error UnpackGzip(archive::Stream& package, const std::string& dest);

}  // namespace extract
