// Program entry; hands over to the application's run function.
#include "app/run.hpp"

int main(int argc, char** argv) { return app::run(argc, argv); }
