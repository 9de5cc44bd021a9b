// The information run: the lump table of one or more level files.
#pragma once

void BspInfo(int count, char** paths);
