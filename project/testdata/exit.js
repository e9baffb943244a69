// Fails at once the way a project with a missing dependency does.
console.error("Error: Cannot find module 'left-pad'");
process.exit(1);
