echo hanging
sleep 1000
