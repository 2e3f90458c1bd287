// The archive extractor: unpacks a package into a destination folder with the
// rules that keep every entry inside it, and words its errors as
// "<step message>: <reason>".
#pragma once

#include <cstdint>
#include <string>

#include "archive/stream.h"
#include "base/error.h"

namespace extract {

// Files are written with their holes as holes (sparse tar members), and what
// they take on disk, the whole blocks of their data and of the space
// reserved ahead of it, is bounded by what the package could unpack to
// (DiskBudget, extract/files.h): past
// that an unpacking fails with "Create file <path>: would take more disk
// space than 1032 times the package's size (N bytes)". Each file of the tree
// is sent on its way to the disk as it is closed (host::OutputFile::Flush), a
// failure of which fails the unpacking like a failed write; a
// host::DiskSync::Commit afterwards makes them all durable.

// Unpacks the ZIP archive |package| into the folder |dest|.
base::Error UnpackZip(const archive::Source& package, const std::string& dest);

// Unpacks the gzip stream |package| into |dest|: a tar archive as a tree,
// anything else written whole as the single file |dest|. The package's size
// in bytes (|package_size|; 0 when not known, which bounds nothing and
// reserves nothing) bounds the disk space, and each file is reserved on disk
// ahead of its data, as much as what is left of the package could unpack to
// at most.
base::Error UnpackGzip(archive::Stream& package, const std::string& dest,
                       std::uint64_t package_size = 0);

}  // namespace extract
