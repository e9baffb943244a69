// Runs without ever listening; exits with 1 once the file "exit-now" appears.
const fs = require('fs');
console.log('warming up');
setInterval(() => {
  if (fs.existsSync('exit-now')) process.exit(1);
}, 50);
