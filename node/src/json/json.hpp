#pragma once
// The node's JSON module: Reader (text or buffered Value), Writer (compact or
// pretty), typed read()/write() and record descriptions.

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
