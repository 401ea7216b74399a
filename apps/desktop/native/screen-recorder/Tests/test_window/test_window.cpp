// Placeholder until the test window client lands.
int main() { return 0; }
