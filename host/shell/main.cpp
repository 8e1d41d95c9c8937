#include "app.hpp"

int main(int argc, char** argv) { return orvelle::shell::run_app(argc, argv); }
