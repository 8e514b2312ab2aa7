import { createApp } from 'vue'
import App from './App.vue'
import { listenWindowVisibility } from './api/bridge'
import { makeRouter } from './router'
import { loadSettings } from './stores/settings'
import './style.css'

loadSettings()
listenWindowVisibility()
createApp(App).use(makeRouter()).mount('#app')
