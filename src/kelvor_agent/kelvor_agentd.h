// The program entry shared by both targets; argv is UTF-8.
#pragma once

int kvr_main(int argc, char** argv);
