// Stands in for the page until it is built: shows the dashboard's readiness
// score. Under the shell the commands go to the ipc: scheme; under a plain
// HTTP host (the test host) to /ipc/ on the same origin.
const base = location.protocol === 'http:' || location.protocol === 'https:' ? '/ipc/' : 'ipc://localhost/';

async function invoke(command, args) {
  const response = await fetch(base + encodeURIComponent(command), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const answer = await response.json();
  if (!response.ok) throw answer;
  return answer;
}

async function show() {
  const score = document.getElementById('score');
  const label = document.getElementById('label');
  try {
    const dashboard = await invoke('get_dashboard', {});
    score.textContent = String(dashboard.readinessScore);
    label.textContent = dashboard.readinessLabel;
  } catch (failure) {
    score.textContent = '–';
    label.textContent = typeof failure === 'string' ? failure : 'Vyr could not complete that operation.';
  }
}

show();
setInterval(show, 15000);
